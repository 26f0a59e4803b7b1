/*
 * Runs the real `ip` commands in a network namespace and checks what the kernel then holds. The
 * fixture builds a physical-looking link with a default route and opens a TUN device; the tests
 * install a plan, read the routing table back, and remove the routes again. Besides comparing
 * listings, they ask the kernel which way it would send a packet, which shows that bypass routes
 * and device-bound sockets really avoid the tunnel. The fixture changes the process-wide PATH and
 * restores it afterwards.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/route_commands.hpp"
#include "platform/socket_options.hpp"
#include "platform/tun_device.hpp"
#include "tests/vrax-tun/tun_namespace_test.hpp"
#include "vrax-tun/routes/route_setup.hpp"

namespace tun_test {
namespace {

using vrax::platform::DefaultRoute;
using vrax::tun::RoutePlan;
using vrax::tun::tear_down_routes;

vrax::Ipv4 ip(std::string_view text) { return *vrax::parse_ipv4(text); }

// The lines of `ip` output without trailing blanks.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Compares whole lines, so a route with another metric or device does not count as present.
bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::ranges::find(lines, line) != lines.end();
}

// A namespace with a physical-looking interface (one end of a veth pair) and a
// default route through 192.0.2.1, and the TUN device open. PATH holds only
// `ip`, so that the adapter's DNS setting takes its no-tool path on every machine.
class RoutesInNamespace : public TunNamespaceTest {
 protected:
  void SetUp() override {
    TunNamespaceTest::SetUp();
    // A skip raised in the base set-up only returns from that function, so it has to be checked
    // here before the namespace is used.
    if (IsSkipped()) return;
    ASSERT_TRUE(
        ns_.ok_shell("ip link add vraxeth0 type veth peer name vraxeth1 && ip link set vraxeth1 up && "
                     "ip addr add 192.0.2.2/24 dev vraxeth0 && ip link set vraxeth0 up && "
                     "ip route add default via 192.0.2.1"));
    auto device = vrax::platform::open_tun_device("vraxt0");
    ASSERT_TRUE(device.has_value()) << to_string(device.error());
    // Kept for the whole test, since a non-persistent TUN interface disappears, with its routes,
    // when its descriptor is closed.
    device_ = std::move(*device);

    const char* path = std::getenv("PATH");
    // Copied at once, because the pointer from `getenv` may become invalid when PATH is set below.
    saved_path_ = path ? path : "";
    // The process id keeps test processes that run side by side out of each other's directory.
    tools_ = std::filesystem::temp_directory_path() / ("vrax-tun-tools-" + std::to_string(::getpid()));
    std::filesystem::create_directories(tools_);
    // The lookup has to happen while the old PATH is still in force. Its output ends with a
    // newline, which is cut off before the link is made.
    const auto ip_tool = ns_.shell("command -v ip");
    ASSERT_FALSE(ip_tool.empty());
    std::filesystem::create_symlink(ip_tool.substr(0, ip_tool.find('\n')), tools_ / "ip");
    ::setenv("PATH", tools_.c_str(), 1);
  }
  // Also called when set-up was skipped or stopped halfway, so empty members mean that there is
  // nothing to restore or delete. Removing the directory deletes the link to `ip`, not the tool.
  void TearDown() override {
    if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
    if (!tools_.empty()) std::filesystem::remove_all(tools_);
  }

  std::vector<std::string> routes() const { return lines_of(ns_.shell("ip -4 route show")); }

  std::unique_ptr<vrax::platform::TunDevice> device_;
  std::string saved_path_;
  std::filesystem::path tools_;
  std::shared_ptr<vrax::platform::TunRouteCommands> commands_ = vrax::platform::system_route_commands();
};

RoutePlan plan_for(vrax::Ipv4 gateway) {
  return RoutePlan{"vraxt0",
                   {ip("10.7.0.2"), 24},
                   gateway,
                   {*vrax::parse_ip_address("198.51.100.7"), *vrax::parse_ip_address("2001:db8::7")},
                   {"203.0.113.0/24"},
                   {*vrax::parse_ip_address("10.7.0.53")}};
}

// The kernel's own spelling, which differs from the commands: a /32 is listed without its prefix
// length, gateway routes show the device they resolve to, and adapter routes gain `scope link`.
const std::vector<std::string> managed_routes{
    "0.0.0.0/1 dev vraxt0 scope link metric 1",
    "128.0.0.0/1 dev vraxt0 scope link metric 1",
    "198.51.100.7 via 192.0.2.1 dev vraxeth0 metric 1",
    "203.0.113.0/24 via 192.0.2.1 dev vraxeth0 metric 1",
};

TEST_F(RoutesInNamespace, SetupCapturesTrafficAndTeardownRestoresTheTable) {
  const auto gateway = commands_->discover_default_route();
  ASSERT_EQ(gateway, (DefaultRoute{ip("192.0.2.1"), "vraxeth0"}));
  // A bypass route a killed run left behind does not make setup fail.
  ASSERT_TRUE(ns_.ok_shell("ip route add 198.51.100.7/32 via 192.0.2.1 metric 1"));

  testing::internal::CaptureStderr();
  const auto installed = set_up_routes(*commands_, plan_for(gateway->gateway));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warn: resolvectl not found; DNS servers of `vraxt0` left unchanged\n");
  ASSERT_TRUE(installed.has_value()) << to_string(installed.error());
  const auto during = routes();
  for (const auto& line : managed_routes) EXPECT_TRUE(has_line(during, line)) << line << "\n" << ns_.shell("ip route");
  // The kernel adds this route by itself together with the address. It is not in the setup's
  // record, which is why it is still there after teardown.
  EXPECT_TRUE(has_line(during, "10.7.0.0/24 dev vraxt0 proto kernel scope link src 10.7.0.2"));
  // The kernel's choice, asked without sending anything.
  EXPECT_NE(ns_.shell("ip route get 8.8.8.8").find("dev vraxt0"), std::string::npos);
  EXPECT_NE(ns_.shell("ip route get 203.0.113.9").find("via 192.0.2.1"), std::string::npos);
  // Without IPv6 in the kernel no blackhole can exist, and setup treats that as no failure, so
  // those checks are left out.
  const bool has_ipv6 = ns_.ok_shell("test -e /proc/net/if_inet6");
  if (has_ipv6) {
    EXPECT_NE(ns_.shell("ip -6 route show").find("blackhole 8000::/1"), std::string::npos);
  }

  tear_down_routes(*commands_, *installed);
  const auto after = routes();
  for (const auto& line : managed_routes) EXPECT_FALSE(has_line(after, line)) << line;
  // The original default route was never replaced. The two /1 routes only took precedence by being
  // longer, so deleting them brings it back into use.
  EXPECT_TRUE(has_line(after, "default via 192.0.2.1 dev vraxeth0"));
  if (has_ipv6) {
    EXPECT_EQ(ns_.shell("ip -6 route show").find("blackhole"), std::string::npos);
  }
  // The adapter keeps its address.
  EXPECT_TRUE(has_line(after, "10.7.0.0/24 dev vraxt0 proto kernel scope link src 10.7.0.2"));
}

TEST_F(RoutesInNamespace, AFailedSetupLeavesNoRouteBehind) {
  auto plan = plan_for(ip("192.0.2.1"));
  // The first network is valid and gets its route, then the second fails on its prefix. The
  // roll-back therefore has a network route to remove besides the host route.
  plan.bypass_networks = {"203.0.113.0/24", "198.51.100.0/33"};
  const auto installed = set_up_routes(*commands_, plan);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(to_string(installed.error()), "io: CIDR `198.51.100.0/33` has invalid prefix length 33 (max 32)");
  const auto after = routes();
  for (const auto& line : managed_routes) EXPECT_FALSE(has_line(after, line)) << line;
  EXPECT_EQ(ns_.shell("ip -6 route show").find("blackhole"), std::string::npos);
}

TEST_F(RoutesInNamespace, StaleCleanupRemovesTheHalfDefaultsOfAnEarlierRun) {
  const auto installed = set_up_routes(*commands_, plan_for(ip("192.0.2.1")));
  ASSERT_TRUE(installed.has_value()) << to_string(installed.error());
  // Another program's half-default stays.
  ASSERT_TRUE(ns_.ok_shell("ip route add 128.0.0.0/1 via 192.0.2.9 metric 7"));
  vrax::tun::clean_up_stale_routes(*commands_, ip("10.7.0.2"), "vraxt0");
  const auto after = routes();
  EXPECT_FALSE(has_line(after, managed_routes[0]));
  EXPECT_FALSE(has_line(after, managed_routes[1]));
  // This route has the same destination as the managed one but metric 7 instead of 1, so both can
  // exist together. The cleanup has to delete by device, or it could hit the wrong one.
  EXPECT_TRUE(has_line(after, "128.0.0.0/1 via 192.0.2.9 dev vraxeth0 metric 7"));
  EXPECT_TRUE(has_line(after, managed_routes[2]));  // bypass routes are not stale-cleaned
  // The half-defaults in the record are already gone by now. Their failing deletions must not keep
  // the bypass routes from being removed.
  tear_down_routes(*commands_, *installed);
  EXPECT_FALSE(has_line(routes(), managed_routes[2]));
}

// The source address the kernel picks for a UDP socket "connected" to
// 203.0.113.50 (connecting a UDP socket sends nothing).
std::string source_toward_test_net(const char* device) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A null device leaves the choice to the routing table alone. Failures in this function are
  // returned as text, so they appear in the caller's comparison.
  if (device != nullptr && !vrax::platform::bind_to_device(fd, device)) {
    ::close(fd);
    return "bind failed";
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(9);
  ::inet_pton(AF_INET, "203.0.113.50", &peer.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  std::string source = "connect failed";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    source = ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  }
  ::close(fd);
  return source;
}

TEST_F(RoutesInNamespace, ASocketBoundToThePhysicalDeviceBypassesTheHalfDefaults) {
  auto plan = plan_for(ip("192.0.2.1"));
  // The bypass network contains the probed address 203.0.113.50. Left in the plan, it would send
  // the unbound socket through the physical link as well, and the two results below would no
  // longer differ.
  plan.bypass_networks.clear();
  const auto installed = set_up_routes(*commands_, plan);
  ASSERT_TRUE(installed.has_value()) << to_string(installed.error());
  EXPECT_EQ(source_toward_test_net(nullptr), "10.7.0.2");
  EXPECT_EQ(source_toward_test_net("vraxeth0"), "192.0.2.2");
  // Both arguments are unusable: the descriptor is invalid, and the name has 26 characters where
  // Linux allows 15. The call has to report an error.
  EXPECT_FALSE(vrax::platform::bind_to_device(-1, "an-interface-name-too-long").has_value());
  tear_down_routes(*commands_, *installed);
}

}  // namespace
}  // namespace tun_test
