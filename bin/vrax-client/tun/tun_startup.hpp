// The TUN start-up task: the device, the routes around it and the packet path
// that captures the machine's IPv4 traffic. It reports its own failures and
// never ends the process: without a device the proxy port serves on alone.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/route_commands.hpp"
#include "vrax-config/client_config.hpp"
#include "vrax-core/socket_address.hpp"
#include "vrax-core/target_address.hpp"
#include "vrax-dns/pool/fake_ip_pool.hpp"
#include "vrax-dns/resolver/host_route_pinner.hpp"
#include "vrax-routing/lib/rule_set.hpp"

namespace vrax::upstream {
class UpstreamManager;
}

namespace vrax::client::tun {

// effective_mtu: the configured MTU with 0 read as 1420.
std::uint16_t effective_mtu(std::uint16_t configured);

// The physical default route (gateway and device), absent when the table has
// none; the error is the failure of the worker that asked.
using PhysicalRouteResult = std::expected<std::optional<platform::DefaultRoute>, std::string>;

// discover_physical_route reads the route table on `blocking`: the command
// waits for a child process.
asio::awaitable<PhysicalRouteResult> discover_physical_route(std::shared_ptr<platform::TunRouteCommands> commands,
                                                             asio::any_io_executor blocking);

// names_processes: a routing rule matches process names or game processes
// are named; without either a captured flow's owner changes no decision, so
// the socket tables are not read for it.
bool names_processes(const config::ClientConfig& config);

// upstream_bypass_hosts: every address the start-up lookup found for the
// upstream servers, each once, in upstream order.
std::vector<IpAddress> upstream_bypass_hosts(const config::ClientConfig& config);

struct TunStartInputs {
  std::shared_ptr<const config::ClientConfig> config;  // with a [tun] section
  std::shared_ptr<const routing::RuleSet> router;
  std::shared_ptr<upstream::UpstreamManager> upstreams;
  std::shared_ptr<dns::FakeIpPool> fake_ips;
  // The resolver's host routes, removed with the TUN routes; may be null.
  std::shared_ptr<dns::HostRoutePinner> pinned_routes;
  PhysicalRouteResult physical_route;  // discovered once by the process start-up
  std::shared_ptr<platform::TunRouteCommands> commands;
  asio::any_io_executor executor;
  asio::any_io_executor blocking;  // the blocking pool
};

// run_tun_startup opens the device, applies the routes, starts the packet
// path (whose end tears the routes down) and prints the "active" line.
asio::awaitable<void> run_tun_startup(TunStartInputs inputs);

// start_tun_startup runs it as its own task on inputs.executor.
void start_tun_startup(TunStartInputs inputs);

}  // namespace vrax::client::tun
