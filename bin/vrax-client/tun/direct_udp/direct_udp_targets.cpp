#include "bin/vrax-client/tun/direct_udp/direct_udp_targets.hpp"

#include <algorithm>
#include <array>

#include "vrax-tun/packet/flow_key.hpp"

namespace vrax::client::tun {

namespace {

using vrax::tun::to_u32;

struct Network {
  Ipv4 base;
  int prefix;
  bool contains(const Ipv4& address) const {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (to_u32(address) & mask) == (to_u32(base) & mask);
  }
};

constexpr Ipv4 adapter_broadcast{{10, 7, 0, 255}};
constexpr Ipv4 limited_broadcast{{255, 255, 255, 255}};
constexpr Ipv4 unspecified{{0, 0, 0, 0}};

const std::array<Network, 4> lan_networks = {{
    {{{10, 0, 0, 0}}, 8},
    {{{100, 64, 0, 0}}, 10},
    {{{172, 16, 0, 0}}, 12},
    {{{192, 168, 0, 0}}, 16},
}};
const std::array<Network, 3> local_networks = {{
    {{{127, 0, 0, 0}}, 8},
    {{{169, 254, 0, 0}}, 16},
    {{{224, 0, 0, 0}}, 4},
}};
// The carrier-grade NAT range lies beyond the gateway, so it is missing here.
const std::array<Network, 6> gatewayless_networks = {{
    {{{10, 0, 0, 0}}, 8},
    {{{127, 0, 0, 0}}, 8},
    {{{172, 16, 0, 0}}, 12},
    {{{192, 168, 0, 0}}, 16},
    {{{169, 254, 0, 0}}, 16},
    {{{224, 0, 0, 0}}, 4},
}};

template <std::size_t N>
bool in_any(const std::array<Network, N>& networks, const Ipv4& address) {
  return std::ranges::any_of(networks, [&](const Network& n) { return n.contains(address); });
}

}  // namespace

bool is_discovery_port(std::uint16_t port) {
  constexpr std::array<std::uint16_t, 8> ports = {137, 138, 139, 1900, 3702, 5353, 5355, 27036};
  return std::ranges::find(ports, port) != ports.end();
}

bool is_safe_direct_udp_target(const Ipv4& address, std::uint16_t port) {
  if (is_discovery_port(port)) return false;
  if (in_any(lan_networks, address)) return address != adapter_broadcast;
  return address != unspecified && address != limited_broadcast && !in_any(local_networks, address);
}

bool needs_no_host_route(const Ipv4& address) {
  return address == limited_broadcast || in_any(gatewayless_networks, address);
}

}  // namespace vrax::client::tun
