/*
 * Turns settings into a route plan, runs the setup and reports the outcome as a line of output.
 * Each failure becomes an empty result instead of an error, so the caller can carry on. The
 * gateway and address are checked before the first command runs, which means those two failures
 * leave the system unchanged.
 */
#include "vrax-tun/routes/route_start.hpp"

#include "vrax-core/output.hpp"

namespace vrax::tun {

std::optional<std::vector<platform::InstalledRoute>> apply_routes(platform::TunRouteCommands& commands,
                                                                  std::optional<Ipv4> gateway,
                                                                  const RouteSettings& settings) {
  if (!gateway) {
    write_stderr_line("tun: route setup failed: could not discover physical default gateway");
    return std::nullopt;
  }
  const auto address = parse_tun_address(settings.address);
  if (!address) {
    write_stderr_line("tun: route setup failed: invalid TUN address `" + settings.address + "`");
    return std::nullopt;
  }
  // Values follow RoutePlan's member order; bypass_hosts and dns_servers share a type, so swapping
  // them would still compile.
  const RoutePlan plan{settings.interface_alias, *address, *gateway, settings.bypass_hosts, settings.bypass_networks,
                       settings.dns_servers};
  auto installed = set_up_routes(commands, plan);
  if (!installed) {
    write_stderr_line("tun: route setup failed, continuing without managed routes: " + to_string(installed.error()));
    // set_up_routes has already tried to remove the routes it added, so there is no record to hand
    // back.
    return std::nullopt;
  }
  write_stdout_line("vrax-tun: routes applied (gateway " + to_string(*gateway) + ")");
  return std::move(*installed);
}

void clean_up_stale_routes_at_start(platform::TunRouteCommands& commands, std::string_view address,
                                    std::string_view alias) {
  const auto parsed = parse_tun_address(address);
  if (!parsed) {
    write_stderr_line("warn: [tun].address `" + std::string(address) +
                      "` could not be parsed for stale-route cleanup; leaving existing half-default routes untouched");
    return;
  }
  // Only the address is passed on; the prefix length plays no part in finding stale routes.
  clean_up_stale_routes(commands, parsed->address, alias);
}

}  // namespace vrax::tun
