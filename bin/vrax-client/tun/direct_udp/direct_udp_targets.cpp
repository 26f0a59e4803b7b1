#include "bin/vrax-client/tun/direct_udp/direct_udp_targets.hpp"

#include <algorithm>
#include <array>

#include "vrax-routing/game/game_predicates.hpp"
#include "vrax-routing/lib/cidr.hpp"
#include "vrax-tun/packet/dispatch.hpp"

namespace vrax::client::tun {

namespace {

using routing::Network;
using vrax::tun::local_broadcast;

constexpr Ipv4 limited_broadcast{{255, 255, 255, 255}};
constexpr Ipv4 unspecified{{0, 0, 0, 0}};

Network network(Ipv4 base, std::uint8_t prefix) { return {IpAddress{base}, prefix}; }

const std::array<Network, 4> lan_networks = {
    network({{10, 0, 0, 0}}, 8),
    network({{100, 64, 0, 0}}, 10),
    network({{172, 16, 0, 0}}, 12),
    network({{192, 168, 0, 0}}, 16),
};
const std::array<Network, 3> local_networks = {
    network({{127, 0, 0, 0}}, 8),
    network({{169, 254, 0, 0}}, 16),
    network({{224, 0, 0, 0}}, 4),
};
// The carrier-grade NAT range lies beyond the gateway, so it is missing here.
const std::array<Network, 6> gatewayless_networks = {
    network({{10, 0, 0, 0}}, 8),     network({{127, 0, 0, 0}}, 8),    network({{172, 16, 0, 0}}, 12),
    network({{192, 168, 0, 0}}, 16), network({{169, 254, 0, 0}}, 16), network({{224, 0, 0, 0}}, 4),
};

template <std::size_t N>
bool in_any(const std::array<Network, N>& networks, const Ipv4& address) {
  return std::ranges::any_of(networks, [&](const Network& n) { return n.contains(IpAddress{address}); });
}

}  // namespace

bool is_safe_direct_udp_target(const Ipv4& address, std::uint16_t port) {
  if (vrax::tun::is_discovery_port(port)) return false;
  // LAN ranges are settled here, whatever the remaining tests would say; only the adapter's
  // broadcast is refused.
  if (in_any(lan_networks, address)) return address != local_broadcast;
  return address != unspecified && address != limited_broadcast && !in_any(local_networks, address);
}

bool allows_direct_udp(const TargetAddress& target, std::uint16_t port, bool game_process) {
  // Non-public targets pass without a look at the port or process; the game tests below matter
  // only for public ones.
  if (!game::is_public_target(target)) return true;
  return game_process || game::is_steam_target(target, port) || game::is_public_game_port_target(target, port) ||
         game::is_playfab_server(target, port);
}

bool needs_no_host_route(const Ipv4& address) {
  return address == limited_broadcast || in_any(gatewayless_networks, address);
}

}  // namespace vrax::client::tun
