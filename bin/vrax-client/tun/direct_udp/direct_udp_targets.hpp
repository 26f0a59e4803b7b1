// Which addresses direct UDP may send to, and which of them the physical
// gateway must be reached for through a host route. IPv4 only.
#pragma once

#include <cstdint>

#include "vrax-core/target_address.hpp"

namespace vrax::client::tun {

// is_discovery_port: the local service discovery protocols; never sent out.
bool is_discovery_port(std::uint16_t port);

// is_safe_direct_udp_target: a LAN address (not the adapter's broadcast) or a
// public unicast address, on a port that is not a discovery port. Loopback,
// link-local, multicast, broadcast and 0.0.0.0 are never sent to: they would
// stay on this machine or flood the LAN.
bool is_safe_direct_udp_target(const Ipv4& address, std::uint16_t port);

// needs_no_host_route: addresses reached without the gateway (the LAN,
// loopback, link-local, multicast, broadcast), so a lease is pointless.
bool needs_no_host_route(const Ipv4& address);

}  // namespace vrax::client::tun
