// The split-DNS resolver inside the running client: dig asks it, curl then
// connects to the fake address it handed out, through the proxy port and a
// real vrax-server on loopback; direct names come from a local dnsmasq.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/e2e/tunnel_chain.hpp"
#include "tests/vrax-client/inbound_fixture.hpp"
#include "tests/vrax-dns/dnsmasq.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::uint16_t free_udp_port() {
  const std::string out = inbound_test::run_command(
      "python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((\"127.0.0.1\", 0)); "
      "print(s.getsockname()[1])'");
  return static_cast<std::uint16_t>(std::stoi(out));
}

std::string dig(std::uint16_t port, const std::string& args) {
  return inbound_test::run_command("dig @127.0.0.1 -p " + std::to_string(port) + " +time=5 +tries=1 " + args + " 2>&1");
}

std::string fetch_sha256(const std::string& proxy_options, const std::string& url) {
  return inbound_test::run_command("curl -sS --max-time 60 --noproxy '' " + proxy_options + " '" + url +
                                   "' 2>&1 | sha256sum | cut -c1-64");
}

class ResolverInTheClient : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      state_ = std::make_unique<Suite>();
      auto& s = *state_;
      if (!s.dnsmasq.running()) {
        setup_error_ = "dnsmasq did not start";
        return;
      }
      if (s.server.port() == 0) {
        setup_error_ = "vrax-server did not start: " + s.server.process().stderr_text();
        return;
      }
      s.dns_port = free_udp_port();
      const std::string routing =
          "default_action = { kind = \"proxy\", upstream = \"loop\" }\n"
          "[[routing.rules]]\n"
          "match_domain_suffix = [\"direct.test\"]\n"
          "action = { kind = \"direct\" }\n"
          "[dns]\n"
          "listen = \"127.0.0.1:" +
          std::to_string(s.dns_port) + "\"\nupstream_direct = \"" + s.dnsmasq.address().to_string() + "\"\n";
      s.client = std::make_unique<ClientProcess>(s.dir, "dns", client_config(s.identity, s.server.port(), routing));
      if (!s.client->ready()) setup_error_ = "vrax-client not ready:\n" + s.client->what_happened();
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() { state_.reset(); }
  void SetUp() override { ASSERT_EQ(setup_error_, ""); }

  struct Suite {
    TempDir dir;
    Identity identity = Identity::generate();
    inbound_test::WebServer web;
    TunnelServer server{dir, identity};
    dns_test::Dnsmasq dnsmasq{{"web.direct.test,127.0.0.1"}};
    std::uint16_t dns_port = 0;
    std::unique_ptr<ClientProcess> client;
  };
  static std::string proxy() { return "127.0.0.1:" + std::to_string(state_->client->proxy_port()); }
  static std::string url(const std::string& host) {
    return "http://" + host + ":" + std::to_string(state_->web.port()) + "/big.bin";
  }

  static inline std::unique_ptr<Suite> state_;
  static inline std::string setup_error_;
};

TEST_F(ResolverInTheClient, FakeAddressOpensTheNameThroughTheTunnel) {
  const auto& s = *state_;
  auto fake = dig(s.dns_port, "+short localhost A");
  ASSERT_EQ(fake.rfind("198.18.", 0), 0u) << fake << s.client->what_happened();
  fake.pop_back();
  EXPECT_EQ(dig(s.dns_port, "+short +tcp LOCALHOST A"), fake + "\n");
  // --socks5 (not --socks5-hostname): curl sends the fake address itself.
  EXPECT_EQ(fetch_sha256("--socks5 " + proxy(), url(fake)), s.web.big_sha256());
  // --socks5-hostname sends the address as a name (as browsers do): still the address.
  EXPECT_EQ(fetch_sha256("--socks5-hostname " + proxy(), url(fake)), s.web.big_sha256());
  EXPECT_EQ(fetch_sha256("-x http://" + proxy(), url(fake)), s.web.big_sha256());
  EXPECT_EQ(fetch_sha256("-p -x http://" + proxy(), url(fake)), s.web.big_sha256());
}

TEST_F(ResolverInTheClient, UnmappedFakeAddressIsRefused) {
  const std::string unmapped = url("198.19.200.200");
  const auto socks = inbound_test::run_command("curl -sS --max-time 20 --noproxy '' --socks5 " + proxy() + " '" +
                                               unmapped + "' 2>&1; echo \" exit=$?\"");
  EXPECT_NE(socks.find("exit=97"), std::string::npos) << socks;  // the proxy refused: host unreachable
  const auto http = inbound_test::run_command(
      "curl -s --max-time 20 --noproxy '' -o /dev/null -w '%{http_code}' -x "
      "http://" +
      proxy() + " '" + unmapped + "'");
  EXPECT_EQ(http, "502");
}

TEST_F(ResolverInTheClient, DirectNamesGetRealAddressesFromTheDirectServer) {
  const auto& s = *state_;
  EXPECT_EQ(dig(s.dns_port, "+short web.direct.test A"), "127.0.0.1\n");
  EXPECT_EQ(dig(s.dns_port, "+short +tcp web.direct.test A"), "127.0.0.1\n");
  const auto missing = dig(s.dns_port, "missing.direct.test A");
  EXPECT_NE(missing.find("status: NOERROR"), std::string::npos) << missing;
  EXPECT_NE(missing.find("ANSWER: 0"), std::string::npos) << missing;
  EXPECT_EQ(fetch_sha256("--socks5-hostname " + proxy(), url("web.direct.test")), s.web.big_sha256());
}

// Every direct server out of reach: the client runs in a network namespace
// of its own with only loopback up, and its direct server is outside it.
TEST(ResolverAlone, EveryDirectServerFailingGivesServerFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  TempDir dir;
  const std::string config = dir.write("c.toml",
                                       "mixed_listen = \"127.0.0.1:0\"\n"
                                       "[[upstreams]]\nid = \"eu\"\nserver = \"127.0.0.1:1\"\nsni = \"cdn.example\"\n"
                                       "uuid = \"00112233-4455-6677-8899-aabbccddeeff\"\nverify_cert = true\n"
                                       "[routing]\ndefault_action = { kind = \"direct\" }\n"
                                       "[dns]\nlisten = \"127.0.0.1:5353\"\nupstream_direct = \"192.0.2.53:53\"\n");
  const std::string script =
      dir.write("run.sh",
                "ip link set lo up\n"
                "VRAX_CONTROL_PATH='" +
                    dir.path() + "/ctl' '" + std::string(VRAX_BIN_DIR) + "/vrax-client' --config '" + config + "' >'" +
                    dir.path() + "/out' 2>&1 &\n" +
                    "pid=$!\n"
                    "for i in $(seq 100); do grep -q 'resolver listening' '" +
                    dir.path() +
                    "/out' && break; sleep 0.1; done\n"
                    "dig @127.0.0.1 -p 5353 +time=20 +tries=1 name.example A\n"
                    "kill $pid\n");
  const auto out = inbound_test::run_command("timeout 60 unshare -n sh '" + script + "' 2>&1");
  EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
}

}  // namespace
}  // namespace e2e
