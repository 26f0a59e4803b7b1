// Routing the machine's IPv4 traffic into the TUN adapter while the tunnel's
// own connections and the configured exceptions stay on the physical network.
// Every call runs system commands and blocks: start-up thread or blocking pool.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/route_commands.hpp"
#include "vrax-tun/routes/tun_address.hpp"

namespace vrax::tun {

struct RoutePlan {
  std::string interface_alias;
  TunAddress address;
  Ipv4 gateway;                              // the physical default gateway
  std::vector<IpAddress> bypass_hosts;       // upstream server addresses; IPv6 ones get no route
  std::vector<std::string> bypass_networks;  // CIDR texts as configured
  std::vector<IpAddress> dns_servers;
};

// The IPv6 halves that are blackholed while TUN mode captures IPv4.
inline constexpr std::string_view ipv6_blackhole_prefixes[] = {"::/1", "8000::/1"};

// set_up_routes: the adapter address, the bypass host and network routes,
// the adapter's DNS servers, the two half-default routes into the adapter and
// the IPv6 blackholes, in that order. The first failing step ends it; the
// routes installed until then are removed again first.
std::expected<std::vector<platform::InstalledRoute>, platform::CommandError> set_up_routes(
    platform::TunRouteCommands& commands, const RoutePlan& plan);

// tear_down_routes removes every recorded route, the host routes the
// resolver pinned, and the IPv6 blackholes; errors are ignored. The adapter
// keeps its address and DNS servers.
void tear_down_routes(platform::TunRouteCommands& commands, std::span<const platform::InstalledRoute> routes,
                      std::span<const platform::GatewayRoute> pinned = {});

// clean_up_stale_routes removes the half-default routes that an earlier run
// for this adapter left behind (a killed process never tears down). Silent.
void clean_up_stale_routes(platform::TunRouteCommands& commands, Ipv4 tun_address, std::string_view alias);

}  // namespace vrax::tun
