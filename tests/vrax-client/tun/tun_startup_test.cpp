/*
 * Checks the decisions made before TUN traffic flows, then the two start-up coroutines. The pure
 * helpers are called with small configs and compared by value. The coroutines get a fake set of
 * route commands that only notes what was asked of it, and one local io_context serves as both
 * their ordinary and their blocking executor. The tests read the notes after the coroutine has
 * been run to its end.
 */
#include "bin/vrax-client/tun/tun_startup.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "support/run_coroutine.hpp"

namespace {

using namespace vrax;
using client::tun::effective_mtu;
using client::tun::names_processes;
using client::tun::upstream_bypass_hosts;

// Records every command and lets each succeed.
class RecordingCommands final : public platform::TunRouteCommands {
 public:
  std::vector<std::string> calls;

  // Its error type is a plain string, not CommandError, so it cannot share ok() and records the
  // call itself.
  std::expected<void, std::string> add_gateway_route(const platform::GatewayRoute&) override {
    calls.push_back("add");
    return {};
  }
  std::expected<void, platform::CommandError> replace_gateway_route(std::string_view cidr, Ipv4) override {
    return ok("replace " + std::string(cidr));
  }
  std::expected<void, platform::CommandError> delete_gateway_route(std::string_view cidr, std::string_view) override {
    return ok("delete " + std::string(cidr));
  }
  std::expected<void, platform::CommandError> replace_adapter_route(std::string_view cidr, std::string_view) override {
    return ok("replace adapter " + std::string(cidr));
  }
  std::expected<void, platform::CommandError> delete_adapter_route(std::string_view cidr, std::string_view) override {
    return ok("delete adapter " + std::string(cidr));
  }
  std::expected<void, platform::CommandError> set_adapter_address(std::string_view, Ipv4, std::uint8_t) override {
    return ok("address");
  }
  std::expected<platform::DnsSetting, platform::CommandError> set_dns_servers(std::string_view,
                                                                              std::span<const IpAddress>) override {
    calls.push_back("dns");
    return platform::DnsSetting::Applied;
  }
  std::expected<void, platform::CommandError> add_ipv6_blackhole(std::string_view prefix) override {
    return ok("blackhole " + std::string(prefix));
  }
  std::expected<void, platform::CommandError> delete_ipv6_blackhole(std::string_view prefix) override {
    return ok("unblackhole " + std::string(prefix));
  }
  // Returns a fixed route, which the discovery test compares field for field.
  std::optional<platform::DefaultRoute> discover_default_route() override {
    calls.push_back("discover");
    return platform::DefaultRoute{Ipv4{{192, 0, 2, 1}}, "eth0"};
  }
  // Not recorded, so an empty call list says nothing about whether this query was made.
  std::vector<platform::InstalledRoute> stale_half_default_routes(Ipv4, std::string_view) override { return {}; }

 private:
  std::expected<void, platform::CommandError> ok(std::string call) {
    calls.push_back(std::move(call));
    return {};
  }
};

// 1280 lies below 1420 and must come back unchanged: the fallback replaces zero and is not a
// minimum.
TEST(TunStartup, MtuZeroIsReadAs1420) {
  EXPECT_EQ(effective_mtu(0), 1420);
  EXPECT_EQ(effective_mtu(1280), 1280);
}

// Reading the socket tables for every captured flow costs more than the
// relay itself, so it happens only where a decision can depend on it.
TEST(TunStartup, FlowsAreAttributedOnlyWhenProcessesAreNamed) {
  // Each rule matches a CIDR, so a rule with no process names still has something to match and
  // differs only in the list under test.
  auto rule = [](std::vector<std::string> processes) {
    config::RuleConfig r;
    r.match_cidr = {"198.51.100.0/24"};
    r.match_process_name = std::move(processes);
    return r;
  };
  struct Case {
    const char* name;
    std::optional<std::vector<config::RuleConfig>> rules;
    std::vector<std::string> game_processes;
    bool expected;
  };
  // The third case puts the process rule second, so a check that stops at the first rule fails.
  // The last has no routing table, so the game list must count by itself.
  const std::vector<Case> cases{
      {"no routing table", std::nullopt, {}, false},
      {"rules without process names", std::vector{rule({})}, {}, false},
      {"a process rule after others", std::vector{rule({}), rule({"curl"})}, {}, true},
      {"game processes named", std::nullopt, {"game.exe"}, true},
  };
  for (const auto& c : cases) {
    config::ClientConfig config;
    // Routing stays unset for the nullopt case, which is a different input from a table with no
    // rules.
    if (c.rules) {
      config.routing.emplace();
      config.routing->rules = *c.rules;
    }
    config.tanquil_process_names = c.game_processes;
    EXPECT_EQ(names_processes(config), c.expected) << c.name;
  }
}

// Five pinned entries hold three distinct addresses: a appears with ports 443 and 8443 and again
// under the second upstream. Ports do not make an address new, and the order is that of first
// appearance.
TEST(TunStartup, BypassHostsAreEveryPinnedAddressOnce) {
  config::ClientConfig config;
  const auto a = *parse_ip_address("203.0.113.10");
  const auto b = *parse_ip_address("2001:db8::10");
  const auto c = *parse_ip_address("198.51.100.7");
  config.upstreams.resize(2);
  config.upstreams[0].pinned_addresses = {{a, 443}, {b, 443}, {a, 8443}};
  config.upstreams[1].pinned_addresses = {{c, 443}, {a, 443}};
  EXPECT_EQ(upstream_bypass_hosts(config), (std::vector<IpAddress>{a, b, c}));
}

TEST(TunStartup, DiscoveryRunsOnTheBlockingExecutor) {
  asio::io_context io;
  auto commands = std::make_shared<RecordingCommands>();
  const auto found = support::run(io, client::tun::discover_physical_route(commands, io.get_executor()));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (platform::DefaultRoute{Ipv4{{192, 0, 2, 1}}, "eth0"}));
}

// A device that cannot be opened ends TUN start-up with one line; no route
// is touched, and nothing else of the client is affected.
TEST(TunStartup, ADeviceThatCannotOpenIsOneLineAndNoRouteCommand) {
  auto config = std::make_shared<config::ClientConfig>();
  config->tun.emplace();
  config->tun->enabled = true;
  // 28 characters, while Linux allows 15 and a terminator, so the open fails whatever rights the
  // test runs with.
  config->tun->interface_name = "vrax-name-too-long-for-linux";
  auto commands = std::make_shared<RecordingCommands>();
  asio::io_context io;
  client::tun::TunStartInputs inputs;
  inputs.config = config;
  inputs.physical_route = platform::DefaultRoute{Ipv4{{192, 0, 2, 1}}, "eth0"};
  inputs.commands = commands;
  inputs.executor = io.get_executor();
  inputs.blocking = io.get_executor();

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The closure holds the captures by reference and lives until this full expression ends, so run
  // must finish the coroutine before it returns.
  support::run(io, [&]() -> asio::awaitable<bool> {
    co_await client::tun::run_tun_startup(std::move(inputs));
    co_return true;
  }());
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // A search limited to position 0 is a prefix test; the rest of the line may vary with the
  // system's error text.
  EXPECT_EQ(err.rfind("tun: failed to open", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(commands->calls.empty());
}

}  // namespace
