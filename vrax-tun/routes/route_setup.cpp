/*
 * Drives the system's route commands to send IPv4 traffic into the adapter, and undoes that later.
 * Setup records each route once its command has succeeded, and that record is what both the
 * rollback and the later teardown work from. Stale routes of an earlier run have no record, so
 * they are looked up by adapter address and alias instead.
 */
#include "vrax-tun/routes/route_setup.hpp"

#include <algorithm>

#include "vrax-core/output.hpp"

namespace vrax::tun {
namespace {

using platform::CommandError;
using platform::InstalledRoute;

// Results are discarded so that one failed deletion does not keep the remaining routes from being
// removed. A route bound to the adapter must carry an alias, as it is dereferenced here.
void remove_route(platform::TunRouteCommands& commands, const InstalledRoute& route) {
  if (route.bound_to_adapter()) {
    (void)commands.delete_adapter_route(route.cidr, *route.interface_alias);
  } else {
    (void)commands.delete_gateway_route(route.cidr, route.next_hop);
  }
}

void remove_routes(platform::TunRouteCommands& commands, std::span<const InstalledRoute> routes) {
  for (const auto& route : routes) remove_route(commands, route);
}

// Fills `installed` step by step instead of returning it, so the caller still knows what to undo
// after an error halfway through.
std::expected<void, CommandError> install_routes(platform::TunRouteCommands& commands, const RoutePlan& plan,
                                                 std::vector<InstalledRoute>& installed) {
  const auto gateway = to_string(plan.gateway);
  const auto via_gateway = [&](const std::string& cidr) -> std::expected<void, CommandError> {
    if (auto done = commands.replace_gateway_route(cidr, plan.gateway); !done) return done;
    installed.push_back({cidr, gateway, std::nullopt});
    return {};
  };
  // Bypass routes come before the half-defaults; in the other order, connections to the upstream
  // servers would be routed into the adapter until their own routes existed.
  for (const auto& host : plan.bypass_hosts) {
    if (!host.is_v4()) continue;
    if (auto done = via_gateway(to_string(host.v4()) + "/32"); !done) return done;
  }
  for (const auto& network : plan.bypass_networks) {
    if (auto done = via_gateway(network); !done) return done;
  }
  // By now bypass routes may be in place; the caller's rollback removes them.
  if (plan.dns_servers.empty()) return std::unexpected(CommandError::io("TUN mode requires at least one DNS server"));
  const auto dns = commands.set_dns_servers(plan.interface_alias, plan.dns_servers);
  if (!dns) return std::unexpected(dns.error());
  // A missing resolver tool is only a warning, and setup goes on to the half-default routes.
  if (*dns == platform::DnsSetting::NoResolverTool) {
    write_stderr_line("warn: resolvectl not found; DNS servers of `" + plan.interface_alias + "` left unchanged");
  }
  // Two /1 routes cover all of IPv4, first octets 0 to 127 and 128 to 255. Being more specific
  // than a /0 default route, they win over it without replacing it.
  for (const std::string half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    if (auto done = commands.replace_adapter_route(half, plan.interface_alias); !done) return done;
    installed.push_back({half, "0.0.0.0", plan.interface_alias});
  }
  return {};
}

}  // namespace

std::expected<std::vector<InstalledRoute>, CommandError> set_up_routes(platform::TunRouteCommands& commands,
                                                                       const RoutePlan& plan) {
  // Clamped before narrowing, because the cast alone would wrap: 256 would become 0, while the
  // clamp gives 255.
  const auto prefix_len = static_cast<std::uint8_t>(std::min(plan.address.prefix_len, 255u));
  if (auto done = commands.set_adapter_address(plan.interface_alias, plan.address.address, prefix_len); !done) {
    return std::unexpected(done.error());
  }
  std::vector<InstalledRoute> installed;
  if (auto done = install_routes(commands, plan, installed); !done) {
    // A failed setup leaves no partial routing behind.
    remove_routes(commands, installed);
    return std::unexpected(done.error());
  }
  // Blackholes are not part of the returned record and their failure does not undo the setup;
  // teardown deletes both prefixes regardless.
  for (const auto prefix : ipv6_blackhole_prefixes) {
    // Only a command that could not start is worth a line; the exit status
    // is not examined (a blackhole left by a killed run is already there).
    if (auto done = commands.add_ipv6_blackhole(prefix); !done && done.error().kind == CommandError::Kind::Io) {
      write_stderr_line("[routes] IPv6 blackhole add " + std::string(prefix) + " failed: " + to_string(done.error()));
    }
  }
  return installed;
}

void tear_down_routes(platform::TunRouteCommands& commands, std::span<const InstalledRoute> routes,
                      std::span<const platform::GatewayRoute> pinned) {
  remove_routes(commands, routes);
  // Pinned routes come from the caller, not from the setup record, so their CIDR text is rebuilt
  // here, such as network, "/" and 32.
  for (const auto& route : pinned) {
    (void)commands.delete_gateway_route(to_string(route.network) + "/" + std::to_string(route.prefix_len),
                                        to_string(route.gateway));
  }
  for (const auto prefix : ipv6_blackhole_prefixes) (void)commands.delete_ipv6_blackhole(prefix);
}

void clean_up_stale_routes(platform::TunRouteCommands& commands, Ipv4 tun_address, std::string_view alias) {
  remove_routes(commands, commands.stale_half_default_routes(tun_address, alias));
}

}  // namespace vrax::tun
