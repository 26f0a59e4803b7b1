// vrax-probe's authentication and capability steps against vrax-server.
#include <gtest/gtest.h>

#include <fstream>

#include "server_process.hpp"
#include "tests/tls/openssl_peer.hpp"
#include "vrax-crypto/hex.hpp"
#include "vrax-crypto/x25519.hpp"

namespace {

using namespace vrax;

TEST(probe, authentication_and_capabilities_against_vrax_server) {
  const auto key = crypto::x25519_generate();
  transport_test::ServerProcess server(
      "listen = \"127.0.0.1:0\"\nmode = \"reality\"\nusers = [\"00112233445566778899aabbccddeeff\"]\n"
      "caps_flags = 0x21\nreality_private_key = \"" +
      crypto::encode_hex(key.private_key) + "\"\n");
  ASSERT_TRUE(server.running());
  const std::string config = tls_test::test_pki().dir + "/probe-transport.toml";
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
    std::ofstream(config)
        << "[[upstreams]]\nid = \"main\"\nserver = \"127.0.0.1:" << server.port()
        << "\"\nsni = \"www.example.org\"\nmode = \"reality\"\nmasquerade_domain = \"www.example.org\"\n"
        << "reality_public_key = \"" << crypto::encode_hex(key.public_key) << "\"\nuuid = \"" << c.uuid << "\"\n";
    auto r =
        tls_test::run_command({std::string(VRAX_BIN_DIR) + "/vrax-probe", "--config", config, "--upstream", "main"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find("authentication  ok      record sent"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
}

}  // namespace
