// Which addresses direct UDP may send to, and which of them the physical
// gateway must be reached for through a host route. IPv4 only.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "vrax-core/socket_address.hpp"
#include "vrax-core/target_address.hpp"

namespace vrax::client::tun {

struct Ipv4Endpoint {
  Ipv4 address;
  std::uint16_t port = 0;
  friend auto operator<=>(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// to_string: "address:port".
inline std::string to_string(const Ipv4Endpoint& endpoint) {
  return vrax::to_string(endpoint.address) + ":" + std::to_string(endpoint.port);
}

// unsafe_target_line: what is written when the safety check refuses `remote`.
inline std::string unsafe_target_line(const Ipv4Endpoint& remote) {
  return "tun-udp: drop unsafe direct UDP target " + to_string(remote) + "; never tunneling it";
}

// is_safe_direct_udp_target: a LAN address (not the adapter's broadcast) or a
// public unicast address, on a port that is not a discovery port. Loopback,
// link-local, multicast, broadcast and 0.0.0.0 are never sent to: they would
// stay on this machine or flood the LAN.
bool is_safe_direct_udp_target(const Ipv4& address, std::uint16_t port);

// allows_direct_udp: what direct UDP egress carries when the rules say
// direct: a LAN target, a Steam, public game-port or PlayFab target, or any
// public target of a game process. Other public targets stay off the
// physical network.
bool allows_direct_udp(const TargetAddress& target, std::uint16_t port, bool game_process);

// needs_no_host_route: addresses reached without the gateway (the LAN,
// loopback, link-local, multicast, broadcast), so a lease is pointless.
bool needs_no_host_route(const Ipv4& address);

}  // namespace vrax::client::tun
