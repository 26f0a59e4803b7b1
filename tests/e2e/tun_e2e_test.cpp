// TUN mode of a real client in a namespace lab: vrax-client in "pc", whose
// default route leads through a router to "net", where vrax-server and a web
// server run. Skips itself where namespaces or TUN devices cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/e2e/netns_lab.hpp"
#include "tests/e2e/tun_lab_client.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

TEST_F(TunLab, StartsTheAdapterAndRoutesAroundIt) {
  auto client = start_client(tun_config("vraxtun0"));
  ASSERT_TRUE(client->wait_for_stdout("vrax-tun: Velmora adapter `vraxtun0` active (MTU 1420)\n", 15s))
      << what_happened(*client);
  EXPECT_NE(client->stdout_text().find("vrax-tun: routes applied (gateway 192.0.2.1)\n"), std::string::npos);

  const auto routes = lab().shell(lab().pc(), "ip -4 route show");
  for (const char* line : {"0.0.0.0/1 dev vraxtun0 scope link metric 1", "128.0.0.0/1 dev vraxtun0 scope link metric 1",
                           "203.0.113.10 via 192.0.2.1 dev vxpc0 metric 1"}) {
    EXPECT_NE(routes.find(line), std::string::npos) << line << "\n" << routes;
  }
  if (lab().ok_shell(lab().pc(), "test -e /proc/net/if_inet6")) {
    const auto v6 = lab().shell(lab().pc(), "ip -6 route show");
    EXPECT_NE(v6.find("blackhole ::/1"), std::string::npos) << v6;
    EXPECT_NE(v6.find("blackhole 8000::/1"), std::string::npos) << v6;
  }
  // The tunnel's own connection leaves bound to the physical interface.
  ASSERT_TRUE(client->wait_for_stdout("vrax-client warm pool: 1 pre-handshaked", 15s)) << what_happened(*client);
  const auto sockets = lab().shell(lab().pc(), "ss -tn state established dst 203.0.113.10");
  EXPECT_NE(sockets.find("%vxpc0:"), std::string::npos) << sockets;
}

// An administrator's persistent device outlives a killed client, and with it
// the half-default routes; the next start removes them before it sets up.
TEST_F(TunLab, ARestartAfterKillCleansTheStaleRoutesAndSetsUpAgain) {
  ASSERT_TRUE(lab().ok_shell(lab().pc(), "ip tuntap add dev vraxtun0 mode tun"));
  auto first = start_client(tun_config("vraxtun0"));
  ASSERT_TRUE(first->wait_for_stdout("vrax-tun: routes applied", 15s)) << what_happened(*first);
  first->kill();
  const auto stale = lab().shell(lab().pc(), "ip -4 route show");
  ASSERT_NE(stale.find("0.0.0.0/1 dev vraxtun0"), std::string::npos) << stale;

  auto second = start_client(tun_config("vraxtun0"));
  ASSERT_TRUE(second->wait_for_stdout("vrax-tun: Velmora adapter `vraxtun0` active (MTU 1420)\n", 15s))
      << what_happened(*second);
  EXPECT_NE(second->stdout_text().find("vrax-tun: routes applied (gateway 192.0.2.1)\n"), std::string::npos)
      << what_happened(*second);
  EXPECT_EQ(second->stderr_text().find("route setup failed"), std::string::npos) << what_happened(*second);
  const auto routes = lab().shell(lab().pc(), "ip -4 route show");
  EXPECT_EQ(count_lines_with(routes, "0.0.0.0/1 "), 1) << routes;
  EXPECT_EQ(count_lines_with(routes, "128.0.0.0/1 "), 1) << routes;
}

TEST_F(TunLab, AnInterfaceThatCannotOpenLeavesTheProxyPortServing) {
  const std::string name = "vrax-name-too-long-for-linux";
  auto client = start_client(tun_config(name));
  ASSERT_TRUE(client->wait_for_stdout("vrax-client warm pool: ", 15s)) << what_happened(*client);
  ASSERT_TRUE(client->wait_for_stderr("tun: failed to open", 5s)) << what_happened(*client);
  EXPECT_EQ(count_lines_with(client->stderr_text(), "tun: failed to open"), 1) << what_happened(*client);
  EXPECT_EQ(client->stdout_text().find("vrax-tun:"), std::string::npos) << what_happened(*client);
  EXPECT_EQ(lab().shell(lab().pc(), "ip -4 route show").find("0.0.0.0/1"), std::string::npos);

  const auto body = lab().shell(lab().pc(), "curl -sS --max-time 20 --socks5 127.0.0.1:1080 http://" +
                                                std::string(lab_web_ip) + "/bytes/100000 | sha256sum");
  EXPECT_EQ(body.substr(0, 64), sha256_hex(web_bytes(100000))) << what_happened(*client);
}

}  // namespace
}  // namespace e2e
