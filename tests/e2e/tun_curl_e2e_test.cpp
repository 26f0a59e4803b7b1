// Applications in "pc" that know nothing of the proxy: curl with no proxy
// option, captured by the client's TUN device. These need the packet path and
// the relay; the lab skips them where namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/netns_lab.hpp"
#include "tests/e2e/tun_lab_client.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string web = "http://" + std::string(lab_web_ip);
constexpr std::size_t blob_size = 6 * 1024 * 1024;

class TunCurl : public TunLab {
 protected:
  // start runs a client with TUN mode up and its warm pool connected.
  std::unique_ptr<ChildProcess> start(const std::string& tun_extra = "", const std::string& rules = "") {
    auto client = start_client(tun_config("vraxtun0", tun_extra, rules));
    const bool up = client->wait_for_stdout("vrax-tun: Velmora adapter `vraxtun0` active", 15s) &&
                    client->wait_for_stdout("vrax-client warm pool: ", 15s);
    EXPECT_TRUE(up) << what_happened(*client);
    return client;
  }
  // fetch_sha256: curl in pc with no proxy option; the SHA-256 of the body.
  std::string fetch_sha256(const std::string& url) {
    return lab().shell(lab().pc(), "curl -sS --max-time 60 " + url + " | sha256sum").substr(0, 64);
  }
};

TEST_F(TunCurl, FetchesAFileByAddress) {
  auto client = start();
  EXPECT_EQ(fetch_sha256(web + "/bytes/" + std::to_string(blob_size)), sha256_hex(web_bytes(blob_size)))
      << what_happened(*client);
  // It went through the tunnel: the web server saw vrax-server, not pc.
  EXPECT_EQ(lab().shell(lab().pc(), "curl -sS --max-time 20 " + web + "/peer"), lab_web_ip) << what_happened(*client);
}

TEST_F(TunCurl, FetchesByNameThroughTheResolversFakeAddress) {
  auto client = start();
  const auto address = lab().shell(lab().pc(), "getent hosts web.vrax.test");
  EXPECT_EQ(address.find(lab_web_ip), std::string::npos) << "expected a fake address, got: " << address;
  EXPECT_EQ(fetch_sha256("http://web.vrax.test/bytes/" + std::to_string(blob_size)), sha256_hex(web_bytes(blob_size)))
      << what_happened(*client);
}

const std::string direct_rule =
    "[[routing.rules]]\nmatch_cidr = [\"198.51.100.0/24\"]\naction = { kind = \"direct\" }\n";
// The web server's host route through the physical gateway, as `ip route` shows it.
const std::string web_host_route = std::string(lab_web_ip) + " via " + lab_gateway;

TEST_F(TunCurl, SplitDirectLeavesThroughThePhysicalNetwork) {
  auto client = start("split_direct = true\n", direct_rule);
  EXPECT_EQ(fetch_sha256(web + "/bytes/" + std::to_string(blob_size)), sha256_hex(web_bytes(blob_size)))
      << what_happened(*client);
  // Direct: the web server saw pc's own address, routed by the router.
  EXPECT_EQ(lab().shell(lab().pc(), "curl -sS --max-time 20 " + web + "/peer"), "192.0.2.2") << what_happened(*client);
  // Parallel connections to the one host all arrive intact: no host route
  // around a connect takes the others past the adapter and strands them.
  const std::string one_mib = std::to_string(1 << 20);
  EXPECT_EQ(lab().shell(lab().pc(), "seq 16 | xargs -P 8 -I{} sh -c \"curl -sS --max-time 20 " + web + "/bytes/" +
                                        one_mib + " | sha256sum\" | sort -u"),
            sha256_hex(web_bytes(1 << 20)) + "  -\n")
      << what_happened(*client);
  EXPECT_EQ(lab().shell(lab().pc(), std::string("ip -4 route show ") + lab_web_ip).find(web_host_route),
            std::string::npos)
      << what_happened(*client);
}

TEST_F(TunCurl, ABlockedNameFailsFast) {
  auto client =
      start("", "[[routing.rules]]\nmatch_domain_exact = [\"blocked.vrax.test\"]\naction = { kind = \"block\" }\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(lab().ok_shell(lab().pc(), "curl -sS --max-time 20 -o /dev/null http://blocked.vrax.test/bytes/10"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << what_happened(*client);
}

// A rule for curl's process name decides curl's connections and no one else's.
TEST_F(TunCurl, AProcessNameRuleMatchesOnlyThatProgram) {
  auto client = start("", "[[routing.rules]]\nmatch_process_name = [\"curl\"]\naction = { kind = \"block\" }\n");
  const std::string url = web + "/bytes/1000";
  EXPECT_FALSE(lab().ok_shell(lab().pc(), "curl -sS --max-time 20 -o /dev/null " + url)) << what_happened(*client);
  const auto fetched = lab().shell(lab().pc(),
                                   "python3 -c \"import sys, urllib.request as web; "
                                   "sys.stdout.write(str(len(web.urlopen(sys.argv[1], timeout=20).read())))\" " +
                                       url);
  EXPECT_EQ(fetched, "1000") << what_happened(*client);
}

TEST_F(TunCurl, UploadsABody) {
  auto client = start();
  const auto hashes = lab().shell(lab().pc(),
                                  "f=$(mktemp) && head -c 3000000 /dev/urandom > $f && sha256sum < $f | cut -c1-64 && "
                                  "curl -sS --max-time 60 --data-binary @$f " +
                                      web + "/sha256; rm -f $f");
  const auto newline = hashes.find('\n');
  ASSERT_NE(newline, std::string::npos) << hashes;
  EXPECT_EQ(hashes.substr(newline + 1), hashes.substr(0, newline)) << what_happened(*client);
}

TEST_F(TunCurl, ManyConnectionsAtOnce) {
  auto client = start();
  const auto codes =
      lab().shell(lab().pc(), "seq 32 | xargs -P 32 -I{} curl -sS --max-time 60 -o /dev/null -w \"%{http_code}\\n\" " +
                                  web + "/bytes/300000");
  EXPECT_EQ(count_lines_with(codes, "200"), 32) << codes << what_happened(*client);
}

TEST_F(TunCurl, AfterAKillAndARestartFetchesWorkAgain) {
  auto first = start();
  first->kill();
  auto second = start();
  EXPECT_EQ(fetch_sha256(web + "/bytes/100000"), sha256_hex(web_bytes(100000))) << what_happened(*second);
}

}  // namespace
}  // namespace e2e
