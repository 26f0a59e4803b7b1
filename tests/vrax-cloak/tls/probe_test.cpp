// vrax-probe, run as a user would, against openssl s_server.
#include <gtest/gtest.h>

#include <fstream>

#include "openssl_peer.hpp"

namespace {

using tls_test::OpensslServer;
using tls_test::test_pki;

// Writes a config with one upstream, "main", into the PKI directory, so it is removed together
// with the certificates. The caller's keys go last and therefore belong to the [[upstreams]]
// table. A second call with the same name overwrites the file.
std::string write_config(const std::string& name, const std::string& upstream_keys) {
  const std::string path = test_pki().dir + "/" + name + ".toml";
  std::ofstream(path) << "mixed_listen = \"127.0.0.1:1080\"\n\n[[upstreams]]\nid = \"main\"\n"
                      << "uuid = \"00112233-4455-6677-8899-aabbccddeeff\"\n"
                      << upstream_keys;
  return path;
}

tls_test::CommandResult probe(const std::string& config) {
  return tls_test::run_command({std::string(VRAX_BIN_DIR) + "/vrax-probe", "--config", config, "--upstream", "main"});
}

TEST(Probe, EveryStepSucceeds) {
  // Not -rev: it would echo any line of the random authentication record back as garbage.
  OpensslServer server({"-cert", test_pki().ec_cert, "-key", test_pki().ec_key});
  ASSERT_TRUE(server.running());
  // The trusted certificate is the server's own leaf and not the CA. The name "localhost" must
  // match the leaf's alternative names for the check to pass.
  const auto config = write_config("ok", "server = \"127.0.0.1:" + std::to_string(server.port()) +
                                             "\"\nsni = \"localhost\"\nverify_cert = true\n"
                                             "trusted_cert_der_path = \"" +
                                             test_pki().ec_der + "\"\n");
  auto r = probe(config);
  // A plain TLS server never sends Caps: every TLS step passes, the last step fails.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The probe waits out its full 10 seconds here, so this test is slow by design. The spacing in
  // the expected text is part of the check, since the probe prints its steps in columns.
  EXPECT_NE(r.out.find("capabilities    FAILED  no CAPS from the server within 10 s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("address         ok      127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("tcp connect     ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tls handshake   ok      TLS_AES_128_GCM_SHA256, certificate verified"), std::string::npos)
      << r.out;
  // The config has no REALITY settings, so this step must be shown as skipped and not as failed.
  EXPECT_NE(r.out.find("reality signal  skipped"), std::string::npos) << r.out;
}

TEST(Probe, FailingStepsSayWhyAndExitNonZero) {
  // The -rev echo does no harm here, because no case gets past the TLS handshake.
  OpensslServer server({"-cert", test_pki().ec_cert, "-key", test_pki().ec_key, "-rev"});
  ASSERT_TRUE(server.running());
  const std::string port = std::to_string(server.port());
  // The cases stop at three different steps: the handshake, the connect and the settings. The
  // connect case uses a port that was just released and checks only up to FAILED, which leaves the
  // reason open. The last case does not set verify_cert, yet the unreadable path must still be
  // reported.
  struct {
    const char* name;
    std::string keys;
    const char* line;
  } cases[] = {
      {"name mismatch",
       "server = \"127.0.0.1:" + port + "\"\nsni = \"other.example\"\ntrusted_cert_der_path = \"" + test_pki().ec_der +
           "\"\nverify_cert = true\n",
       "tls handshake   FAILED  certificate verification failed: hostname mismatch"},
      {"nobody listening",
       "server = \"127.0.0.1:" + std::to_string(tls_test::free_loopback_port()) +
           "\"\nsni = \"localhost\"\nverify_cert = false\n",
       "tcp connect     FAILED  "},
      {"unreadable anchor",
       "server = \"127.0.0.1:" + port + "\"\nsni = \"localhost\"\ntrusted_cert_der_path = \"/nonexistent/x.der\"\n",
       "settings        FAILED  failed to read trusted_cert_der_path `/nonexistent/x.der`: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = probe(write_config("fail", c.keys));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out << r.err;
  }
}

TEST(Probe, UsageAndUnknownUpstream) {
  // Exit status 2 means the probe could not start on an upstream, while 1 in the tests above means
  // that a step failed.
  EXPECT_EQ(tls_test::run_command({std::string(VRAX_BIN_DIR) + "/vrax-probe"}).status, 2);
  // The config itself is valid, so the error can only come from the lookup of the upstream's name.
  const auto config = write_config("other", "server = \"127.0.0.1:1\"\nsni = \"localhost\"\n");
  auto r =
      tls_test::run_command({std::string(VRAX_BIN_DIR) + "/vrax-probe", "--config", config, "--upstream", "missing"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no upstream `missing`"), std::string::npos) << r.err;
}

}  // namespace
