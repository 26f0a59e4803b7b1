// How TUN start-up applies its routes: the outcome is reported in one line
// and never stops TUN mode; without a gateway or a valid address no command
// runs at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrax-tun/routes/route_setup.hpp"

namespace vrax::tun {

struct RouteSettings {
  std::string interface_alias;
  std::string address;  // `[tun] address` as configured
  std::vector<IpAddress> bypass_hosts;
  std::vector<std::string> bypass_networks;
  std::vector<IpAddress> dns_servers;
};

// apply_routes: the installed-route record, or nothing when TUN mode goes on
// without managed routes.
std::optional<std::vector<platform::InstalledRoute>> apply_routes(platform::TunRouteCommands& commands,
                                                                  std::optional<Ipv4> gateway,
                                                                  const RouteSettings& settings);

// clean_up_stale_routes_at_start runs the stale-route clean-up for the
// configured address, or warns when that address cannot be read.
void clean_up_stale_routes_at_start(platform::TunRouteCommands& commands, std::string_view address,
                                    std::string_view alias);

}  // namespace vrax::tun
