// vrax-probe's signal, authentication and capability steps against vrax-server.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "relay_attacker.hpp"
#include "server_process.hpp"
#include "tests/vrax-cloak/tls/openssl_peer.hpp"
#include "vrax-crypto/hex.hpp"
#include "vrax-crypto/x25519.hpp"

namespace {

using namespace vrax;

// Created once, so the server's private key and the public key in the probe's configuration match
// across all calls.
const crypto::X25519Keypair& reality_key() {
  static const auto key = crypto::x25519_generate();
  return key;
}

// The user is listed without hyphens while the tests pass the hyphenated form, so both spellings
// must mean the same UUID.
std::string server_toml() {
  return "listen = \"127.0.0.1:0\"\nmode = \"reality\"\nusers = [\"00112233445566778899aabbccddeeff\"]\n"
         "caps_flags = 0x21\nreality_private_key = \"" +
         crypto::encode_hex(reality_key().private_key) + "\"\n";
}

tls_test::CommandResult probe(std::uint16_t port, const std::string& uuid, const std::string& extra) {
  const std::string config = tls_test::test_pki().dir + "/probe-transport.toml";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // probe starts. Every call overwrites the same path, so calls must not overlap. extra comes last
  // and therefore belongs to the upstream entry.
  std::ofstream(config)
      << "[[upstreams]]\nid = \"main\"\nserver = \"127.0.0.1:" << port
      << "\"\nsni = \"www.example.org\"\nmode = \"reality\"\nmasquerade_domain = \"www.example.org\"\n"
      << "reality_public_key = \"" << crypto::encode_hex(reality_key().public_key) << "\"\nuuid = \"" << uuid << "\"\n"
      << extra;
  return tls_test::run_command({std::string(VRAX_BIN_DIR) + "/vrax-probe", "--config", config, "--upstream", "main"});
}

TEST(probe, authentication_and_capabilities_against_vrax_server) {
  transport_test::ServerProcess server(server_toml());
  ASSERT_TRUE(server.running());
  // The second UUID is well formed but unknown to the server. Sending the record still succeeds,
  // so the authentication line says ok in both cases, and the rejection shows up one step later as
  // a closed connection and exit status 1.
  struct {
    const char* uuid;
    int status;
    const char* line;
  } cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", 0,
       "capabilities    ok      version 0, flags 0x21, max_streams 64, max_inflight_bytes 262144, hop_count 1"},
      {"ffffffff-4455-6677-8899-aabbccddeeff", 1, "capabilities    FAILED  connection closed before CAPS"},
  };
  for (const auto& c : cases) {
    auto r = probe(server.port(), c.uuid, "reality_require_binding = true\n");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find("authentication  ok      record sent"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
}

TEST(probe, reality_signal_line_shows_the_binding) {
  transport_test::ServerProcess server(server_toml());
  ASSERT_TRUE(server.running());
  const char* uuid = "00112233-4455-6677-8899-aabbccddeeff";
  const std::string bound = "reality signal  ok      valid, bound to the server's key share";
  auto r = probe(server.port(), uuid, "reality_require_binding = true\n");
  EXPECT_NE(r.out.find(bound + " (reality_require_binding = true)"), std::string::npos) << r.out;
  // Without the key the probe reports the requirement as false, yet the signal itself is still
  // bound. The warning expected on stderr therefore goes with the setting, not with this server's
  // signal.
  r = probe(server.port(), uuid, "");
  EXPECT_NE(r.out.find(bound + " (reality_require_binding = false)"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("warn: upstream `main`: reality signal not bound"), std::string::npos) << r.err;

  // Through a relay with its own key share: the probe names what the client refuses.
  const std::pair<const char*, std::string> cases[] = {
      {"reality_require_binding = true\n",
       "reality signal  FAILED  REALITY signal does not bind the server's key share"},
      {"", "reality signal  ok      valid, not bound to the server's key share (reality_require_binding = false)"},
  };
  for (const auto& [extra, line] : cases) {
    asio::io_context ctx;
    asio::ip::tcp::acceptor relay_port(ctx, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { co_await transport_test::relay_once(relay_port, server.port()); },
        asio::detached);
    // probe blocks this thread until the child process exits, so the relay has to run on a thread
    // of its own.
    std::thread relay([&] { ctx.run(); });
    r = probe(relay_port.local_endpoint().port(), uuid, extra);
    // Joining before the end of the loop body keeps ctx, relay_port and the captured references
    // alive until the relay has finished.
    relay.join();
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    // The handshake line is ok in both cases, even when the signal is refused, because the probe
    // reports the two steps separately.
    EXPECT_NE(r.out.find("tls handshake   ok"), std::string::npos) << r.out;
  }
}

}  // namespace
