/*
 * Runs route setup, roll-back, teardown and stale cleanup against a scripted system that logs
 * command lines and fails chosen ones. A plan goes into `set_up_routes`, which returns a record of
 * installed routes, and that record is what `tear_down_routes` later undoes. The tests compare
 * whole command logs, so a changed order, an extra command or a forgotten removal shows up. The
 * start-up wrappers are checked for what they print and for whether they run any command at all.
 */
#include "vrax-tun/routes/route_setup.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/route_commands.hpp"
#include "vrax-tun/routes/route_start.hpp"

namespace tun_test {
namespace {

using vrax::platform::CommandError;
using vrax::platform::InstalledRoute;
using vrax::tun::clean_up_stale_routes;
using vrax::tun::RoutePlan;
using vrax::tun::tear_down_routes;

vrax::Ipv4 ip(std::string_view text) { return *vrax::parse_ipv4(text); }
vrax::IpAddress addr(std::string_view text) { return *vrax::parse_ip_address(text); }

// The system's commands as lines; a line that starts with a scripted prefix
// fails with that error.
struct ScriptedSystem {
  std::vector<std::string> lines;
  // Keys are prefixes of the joined command line. The map is walked in sorted order and the first
  // match wins, so with overlapping prefixes the shorter one decides: `ip addr` would hide `ip
  // addr replace`.
  std::map<std::string, CommandError> failures;
  std::string route_table;

  std::shared_ptr<vrax::platform::TunRouteCommands> commands() {
    // The lambda refers back to this object, so the scripted system must stay alive and in place
    // while the returned commands are in use. Failures and route table are looked up at each
    // command, so a test may change them between calls.
    return vrax::platform::route_commands_with_runner(
        [this](const std::vector<std::string>& argv) -> std::expected<std::string, CommandError> {
          std::string line;
          for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
          // Logged before the failure lookup, so a refused command also appears in the log.
          lines.push_back(line);
          for (const auto& [prefix, error] : failures) {
            if (line.starts_with(prefix)) return std::unexpected(error);
          }
          // Only the exact IPv4 listing command gets the table. Other commands succeed with empty
          // output, the usual result of an `ip` command that changes something.
          return line == "ip -4 route show" ? route_table : "";
        });
  }
};

// A command that ran and ended with status 2. Rendering shows the command text passed in here and
// not the error output, so the tests choose that text freely and compare against it.
CommandError exit_2(std::string cmd) { return CommandError::failed(std::move(cmd), 2, "RTNETLINK answers: boom"); }

// The plan holds entries that have to be left out: an IPv6 bypass address between two IPv4 ones,
// and a third DNS server beyond the limit of two.
RoutePlan plan() {
  return RoutePlan{"vrax0",
                   {ip("10.7.0.2"), 24},
                   ip("192.0.2.1"),
                   {addr("198.51.100.7"), addr("2001:db8::7"), addr("198.51.100.8")},
                   {"203.0.113.0/24"},
                   {addr("10.7.0.53"), addr("10.7.0.54"), addr("10.7.0.55")}};
}

// Single addresses become /32 routes in plan order, followed by the networks. The IPv6 address
// gives no line.
const std::vector<std::string> bypass_lines{
    "ip route replace 198.51.100.7/32 via 192.0.2.1 metric 1",
    "ip route replace 198.51.100.8/32 via 192.0.2.1 metric 1",
    "ip route replace 203.0.113.0/24 via 192.0.2.1 metric 1",
};

TEST(RouteSetup, RunsTheStepsInOrderAndRecordsTheRoutes) {
  ScriptedSystem system;
  testing::internal::CaptureStderr();
  const auto installed = set_up_routes(*system.commands(), plan());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(installed.has_value()) << to_string(installed.error());
  // The bypass routes come before the two halves of the default route. With the halves in first,
  // packets to the bypassed hosts would match them and enter the tunnel until the longer prefixes
  // were installed.
  std::vector<std::string> expected{"ip addr replace 10.7.0.2/24 dev vrax0", "ip link set vrax0 up"};
  expected.insert(expected.end(), bypass_lines.begin(), bypass_lines.end());
  expected.insert(expected.end(),
                  {"resolvectl dns vrax0 10.7.0.53 10.7.0.54", "ip route replace 0.0.0.0/1 dev vrax0 metric 1",
                   "ip route replace 128.0.0.0/1 dev vrax0 metric 1", "ip -6 route add blackhole ::/1",
                   "ip -6 route add blackhole 8000::/1"});
  EXPECT_EQ(system.lines, expected);
  const std::vector<InstalledRoute> record{
      {"198.51.100.7/32", "192.0.2.1", std::nullopt},
      {"198.51.100.8/32", "192.0.2.1", std::nullopt},
      {"203.0.113.0/24", "192.0.2.1", std::nullopt},
      {"0.0.0.0/1", "0.0.0.0", "vrax0"},
      {"128.0.0.0/1", "0.0.0.0", "vrax0"},
  };
  EXPECT_EQ(*installed, record);

  // Teardown removes them in the same order, then the resolver's pins and the blackholes.
  system.lines.clear();
  // The pins are handed over separately because they were not installed by this setup and so are
  // missing from its record.
  const std::vector<vrax::platform::GatewayRoute> pinned{{ip("192.0.2.77"), 32, ip("192.0.2.1")}};
  system.failures.emplace("ip route del 198.51.100.7/32", exit_2("x"));  // errors do not stop it
  tear_down_routes(*system.commands(), *installed, pinned);
  const std::vector<std::string> removed{
      "ip route del 198.51.100.7/32 via 192.0.2.1",
      "ip route del 198.51.100.8/32 via 192.0.2.1",
      "ip route del 203.0.113.0/24 via 192.0.2.1",
      "ip route del 0.0.0.0/1 dev vrax0",
      "ip route del 128.0.0.0/1 dev vrax0",
      "ip route del 192.0.2.77/32 via 192.0.2.1",
      "ip -6 route del blackhole ::/1",
      "ip -6 route del blackhole 8000::/1",
  };
  EXPECT_EQ(system.lines, removed);
}

TEST(RouteSetup, AFailedStepRemovesTheRoutesInstalledSoFar) {
  struct Case {
    std::string name;
    // Changes the plan or scripts a failure before setup runs, so each row starts from the same
    // good plan and breaks one thing.
    std::function<void(RoutePlan&, ScriptedSystem&)> arrange;
    std::string error;
    std::vector<std::string> removed;  // the roll-back, after the failing line
  };
  const std::vector<Case> cases{
      {"address refused",
       [](RoutePlan&, ScriptedSystem& s) { s.failures.emplace("ip addr", exit_2("ip addr …")); },
       "command failed (exit 2): ip addr …",
       {}},
      {"bypass network without a prefix",
       [](RoutePlan& p, ScriptedSystem&) { p.bypass_networks = {"203.0.113.0"}; },
       "io: CIDR `203.0.113.0` is missing `/prefix`",
       {"ip route del 198.51.100.7/32 via 192.0.2.1", "ip route del 198.51.100.8/32 via 192.0.2.1"}},
      {"bypass network prefix too long",
       [](RoutePlan& p, ScriptedSystem&) { p.bypass_networks = {"203.0.113.0/33"}; },
       "io: CIDR `203.0.113.0/33` has invalid prefix length 33 (max 32)",
       {"ip route del 198.51.100.7/32 via 192.0.2.1", "ip route del 198.51.100.8/32 via 192.0.2.1"}},
      {"no DNS server",
       [](RoutePlan& p, ScriptedSystem&) { p.dns_servers.clear(); },
       "io: TUN mode requires at least one DNS server",
       {"ip route del 198.51.100.7/32 via 192.0.2.1", "ip route del 198.51.100.8/32 via 192.0.2.1",
        "ip route del 203.0.113.0/24 via 192.0.2.1"}},
      {"second half-default refused",
       [](RoutePlan&, ScriptedSystem& s) { s.failures.emplace("ip route replace 128.0.0.0/1", exit_2("ip route …")); },
       "command failed (exit 2): ip route …",
       {"ip route del 198.51.100.7/32 via 192.0.2.1", "ip route del 198.51.100.8/32 via 192.0.2.1",
        "ip route del 203.0.113.0/24 via 192.0.2.1", "ip route del 0.0.0.0/1 dev vrax0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystem system;
    RoutePlan p = plan();
    c.arrange(p, system);
    const auto installed = set_up_routes(*system.commands(), p);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(to_string(installed.error()), c.error);
    // Finds where the roll-back starts and compares everything from there to the end of the log.
    // Searching for `ip -6` as well catches a blackhole that was added or removed although setup
    // failed before that step. If neither is found, the range is empty, as the first row expects.
    const auto failing = std::find_if(system.lines.begin(), system.lines.end(), [](const std::string& l) {
      return l.starts_with("ip route del") || l.starts_with("ip -6");
    });
    EXPECT_EQ(std::vector<std::string>(failing, system.lines.end()), c.removed);
  }
}

TEST(RouteSetup, MissingResolverToolAndBlackholeFailuresOnlyWarn) {
  ScriptedSystem system;
  const auto missing = CommandError::io("No such file or directory (os error 2)",
                                        std::make_error_code(std::errc::no_such_file_or_directory));
  system.failures.emplace("resolvectl", missing);
  system.failures.emplace("ip -6 route add blackhole ::/1", missing);
  // The two blackholes fail in different ways: the first command could not be started and is
  // reported, the second ran and returned 2, which prints nothing. Neither one fails the setup.
  system.failures.emplace("ip -6 route add blackhole 8000::/1", exit_2("ip -6 …"));  // exit status not examined
  testing::internal::CaptureStderr();
  const auto installed = set_up_routes(*system.commands(), plan());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warn: resolvectl not found; DNS servers of `vrax0` left unchanged\n"
            "[routes] IPv6 blackhole add ::/1 failed: io: No such file or directory (os error 2)\n");
  ASSERT_TRUE(installed.has_value());
  // Three bypass routes and two half-defaults; the failed blackholes and the skipped DNS step
  // change nothing here.
  EXPECT_EQ(installed->size(), 5u);

  // resolvectl that runs and fails is a failed setup.
  ScriptedSystem refusing;
  // The opposite of the absent tool above: once the tool has run, its failure is passed on as the
  // error of the setup.
  refusing.failures.emplace("resolvectl", exit_2("resolvectl dns vrax0 10.7.0.53 10.7.0.54"));
  const auto refused = set_up_routes(*refusing.commands(), plan());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()), "command failed (exit 2): resolvectl dns vrax0 10.7.0.53 10.7.0.54");
}

TEST(StaleRoutes, RemovesOnlyTheHalfDefaultsOfThisAdapter) {
  ScriptedSystem system;
  system.route_table =
      "default via 192.0.2.1 dev eth0\n"
      "0.0.0.0/1 dev vrax0 scope link metric 1\n"
      "128.0.0.0/1 via 10.7.0.2 dev eth0 metric 1\n"
      "0.0.0.0/1 dev wg0 scope link\n"
      "198.51.100.7 via 192.0.2.1 dev eth0 metric 1\n";
  clean_up_stale_routes(*system.commands(), ip("10.7.0.2"), "vrax0");
  // The first deletion selects by device and the second by gateway, following how each route was
  // recognised. The `wg0` half-default, the real default route and the old bypass route stay.
  const std::vector<std::string> expected{"ip -4 route show", "ip route del 0.0.0.0/1 dev vrax0",
                                          "ip route del 128.0.0.0/1 via 10.7.0.2"};
  EXPECT_EQ(system.lines, expected);
}

TEST(RouteStart, ReportsTheOutcomeInOneLine) {
  struct Case {
    std::string name;
    std::optional<vrax::Ipv4> gateway;
    std::string address;
    std::vector<std::string> networks;
    bool applied;
    std::string out, err;
    // Tells a failure found before touching the system from one that happens during setup.
    bool commands_run;
  };
  // The wording differs by stage. Without a gateway or with an unreadable address nothing has been
  // run. In the last row the address is fine and the network is not, so commands were already
  // issued and the message says that the program goes on without managed routes.
  const std::vector<Case> cases{
      {"applied", ip("192.0.2.1"), "10.7.0.2", {}, true, "vrax-tun: routes applied (gateway 192.0.2.1)\n", "", true},
      {"no gateway",
       std::nullopt,
       "10.7.0.2",
       {},
       false,
       "",
       "tun: route setup failed: could not discover physical default gateway\n",
       false},
      {"bad address",
       ip("192.0.2.1"),
       "10.7.0/24",
       {},
       false,
       "",
       "tun: route setup failed: invalid TUN address `10.7.0/24`\n",
       false},
      {"setup failed",
       ip("192.0.2.1"),
       "10.7.0.2/24",
       {"203.0.113.0"},
       false,
       "",
       "tun: route setup failed, continuing without managed routes: io: CIDR `203.0.113.0` is missing `/prefix`\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystem system;
    // The empty third field means no bypass addresses, so the networks of the row are the only
    // bypass entries.
    const vrax::tun::RouteSettings settings{"vrax0", c.address, {}, c.networks, {addr("10.7.0.53")}};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto installed = vrax::tun::apply_routes(*system.commands(), c.gateway, settings);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    // A failure is reported through the printed line and an empty result; the caller gets no error
    // object to examine.
    EXPECT_EQ(installed.has_value(), c.applied);
    EXPECT_EQ(!system.lines.empty(), c.commands_run);
  }
}

TEST(RouteStart, StaleCleanupWarnsAboutAnUnreadableAddress) {
  ScriptedSystem system;
  testing::internal::CaptureStderr();
  vrax::tun::clean_up_stale_routes_at_start(*system.commands(), "10.7.0", "vrax0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warn: [tun].address `10.7.0` could not be parsed for stale-route cleanup; leaving existing half-default "
            "routes untouched\n");
  // With an unreadable address not even the listing is requested, as the routes of this adapter
  // could not be told apart reliably.
  EXPECT_TRUE(system.lines.empty());

  system.route_table = "0.0.0.0/1 dev vrax0 scope link\n";
  testing::internal::CaptureStderr();
  vrax::tun::clean_up_stale_routes_at_start(*system.commands(), "10.7.0.2/24", "vrax0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The `/24` is removed before the address is used for matching, so the configured form with a
  // prefix works here too.
  EXPECT_EQ(system.lines, (std::vector<std::string>{"ip -4 route show", "ip route del 0.0.0.0/1 dev vrax0"}));
}

// Only the address part decides whether parsing succeeds. A missing, empty or non-numeric prefix
// falls back to 24, unlike `parse_cidr`, which rejects such text. An incomplete or IPv6 address
// gives no result, even with a good prefix.
TEST(TunAddressText, PrefixDefaultsTo24) {
  using vrax::tun::parse_tun_address;
  using vrax::tun::TunAddress;
  EXPECT_EQ(parse_tun_address("10.7.0.2"), (TunAddress{ip("10.7.0.2"), 24}));
  EXPECT_EQ(parse_tun_address("10.7.0.2/16"), (TunAddress{ip("10.7.0.2"), 16}));
  EXPECT_EQ(parse_tun_address("10.7.0.2/x"), (TunAddress{ip("10.7.0.2"), 24}));
  EXPECT_EQ(parse_tun_address("10.7.0.2/"), (TunAddress{ip("10.7.0.2"), 24}));
  EXPECT_EQ(parse_tun_address("10.7.0/24"), std::nullopt);
  EXPECT_EQ(parse_tun_address("fd00::2/64"), std::nullopt);
  EXPECT_EQ(parse_tun_address(""), std::nullopt);
}

}  // namespace
}  // namespace tun_test
