#include "bench/inbound/vrax_peer.hpp"

#include <vector>

#include "vrax-crypto/hex.hpp"
#include "vrax-crypto/x25519.hpp"

namespace vrax::bench {

namespace {

constexpr const char* user = "00112233445566778899aabbccddeeff";

}  // namespace

VraxServer start_vrax_server(const std::string& bin_dir, const std::string& name) {
  VraxServer s;
  const auto key = crypto::x25519_generate();
  s.port = free_port();
  s.public_key_hex = crypto::encode_hex(key.public_key);
  const std::string config = path_in_scratch(name + ".toml");
  write_file(config, "listen = \"127.0.0.1:" + std::to_string(s.port) +
                         "\"\nmode = \"reality\"\nallow_targets = \"loopback\"\nusers = [\"" + user +
                         "\"]\nreality_private_key = \"" + crypto::encode_hex(key.private_key) + "\"\n");
  s.process = std::make_unique<ChildProcess>(std::vector<std::string>{bin_dir + "/vrax-server", "--config", config},
                                             path_in_scratch(name + ".log"));
  wait_for_port(s.port);
  return s;
}

std::unique_ptr<ChildProcess> start_vrax_client(const std::string& bin_dir, const std::string& name, std::uint16_t port,
                                                const VraxServer& server, bool tunnel, const std::string& root_keys) {
  const std::string config = path_in_scratch(name + ".toml");
  write_file(config, "mixed_listen = \"127.0.0.1:" + std::to_string(port) + "\"\n" + root_keys +
                         "\n[[upstreams]]\nid = \"bench\"\nserver = \"127.0.0.1:" + std::to_string(server.port) +
                         "\"\nsni = \"www.example.org\"\nuuid = \"" + user +
                         "\"\nmode = \"reality\"\nmasquerade_domain = \"www.example.org\"\nreality_public_key = \"" +
                         server.public_key_hex + "\"\n\n[routing]\n" +
                         (tunnel ? "default_action = { kind = \"proxy\", upstream = \"bench\" }\n"
                                 : "default_action = { kind = \"direct\" }\n"));
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{bin_dir + "/vrax-client", "--config", config}, path_in_scratch(name + ".log"),
      std::vector<std::string>{"VRAX_CONTROL_PATH=" + path_in_scratch(name + ".ctl")});
}

}  // namespace vrax::bench
