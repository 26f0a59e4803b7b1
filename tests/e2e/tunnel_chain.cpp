#include "tests/e2e/tunnel_chain.hpp"

#include <stdlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/vrax-client/inbound_fixture.hpp"
#include "vrax-crypto/hex.hpp"
#include "vrax-crypto/random.hpp"
#include "vrax-crypto/x25519.hpp"

namespace e2e {

namespace {

using namespace std::chrono_literals;
constexpr auto start_deadline = 10s;

// port_after: the decimal port that follows `marker` in `text`, once the line is complete.
std::uint16_t port_after(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos || text.find('\n', at) == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::atoi(text.c_str() + at + marker.size()));
}

}  // namespace

Identity Identity::generate() {
  const auto keys = vrax::crypto::x25519_generate();
  std::array<std::uint8_t, 16> id{};
  vrax::crypto::random_bytes(id);
  std::string uuid = vrax::crypto::encode_hex(id);
  for (std::size_t at : {8, 13, 18, 23}) uuid.insert(at, "-");
  return {vrax::crypto::encode_hex(keys.private_key), vrax::crypto::encode_hex(keys.public_key), uuid};
}

TempDir::TempDir() {
  char pattern[] = "/tmp/vrax-e2e-XXXXXX";
  if (::mkdtemp(pattern)) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  const std::string file = path_ + "/" + name;
  std::ofstream(file) << text;
  return file;
}

TunnelServer::TunnelServer(const TempDir& dir, const Identity& identity, std::uint16_t listen_port) {
  const std::string config = dir.write("server.toml", "listen = \"127.0.0.1:" + std::to_string(listen_port) +
                                                          "\"\n"
                                                          "mode = \"reality\"\n"
                                                          "reality_private_key = \"" +
                                                          identity.private_key_hex +
                                                          "\"\n"
                                                          "users = [\"" +
                                                          identity.uuid +
                                                          "\"]\n"
                                                          "allow_targets = \"loopback\"\n");
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{std::string(VRAX_BIN_DIR) + "/vrax-server", "--config", config});
  const std::string marker = "vrax-server listening on 127.0.0.1:";
  if (process_->wait_for_stdout(" (reality)\n", start_deadline)) port_ = port_after(process_->stdout_text(), marker);
}

std::string client_config(const Identity& identity, std::uint16_t server_port, const std::string& routing_toml) {
  return "mixed_listen = \"127.0.0.1:0\"\n"
         "\n"
         "[[upstreams]]\n"
         "id = \"loop\"\n"
         "server = \"127.0.0.1:" +
         std::to_string(server_port) +
         "\"\n"
         "sni = \"www.example.org\"\n"
         "uuid = \"" +
         identity.uuid +
         "\"\n"
         "mode = \"reality\"\n"
         "masquerade_domain = \"www.example.org\"\n"
         "reality_public_key = \"" +
         identity.public_key_hex +
         "\"\n"
         "reality_require_binding = true\n"
         "\n"
         "[routing]\n" +
         routing_toml;
}

ClientProcess::ClientProcess(const TempDir& dir, const std::string& name, const std::string& config_toml)
    : control_path_(dir.path() + "/" + name + ".ctl") {
  const std::string config = dir.write(name + ".toml", config_toml);
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{std::string(VRAX_BIN_DIR) + "/vrax-client", "--config", config},
      // Routine endings stay out of the log unless verbose routes are on.
      std::vector<std::string>{"VRAX_CONTROL_PATH=" + control_path_, "VRAX_VERBOSE_ROUTES=0"});
  // The warm pool line comes after the listening line; one pooled
  // connection means the upstream took our handshake and identity.
  if (!process_->wait_for_stdout("vrax-client warm pool: ", start_deadline)) return;
  const std::string out = process_->stdout_text();
  proxy_port_ = port_after(out, "vrax-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on 127.0.0.1:");
  ready_ = proxy_port_ != 0 && out.find("vrax-client warm pool: 1 pre-handshaked") != std::string::npos;
}

std::string ClientProcess::ctl(const std::string& args) const {
  const std::string command =
      "VRAX_CONTROL_PATH='" + control_path_ + "' '" + std::string(VRAX_BIN_DIR) + "/vrax-ctl' " + args + " 2>&1";
  return inbound_test::run_command(command);
}

std::string ClientProcess::what_happened() const {
  return "client stdout:\n" + process_->stdout_text() + "client stderr:\n" + process_->stderr_text();
}

}  // namespace e2e
