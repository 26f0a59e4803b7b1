// Which addresses the server relays to. An internet-facing server must not
// hand its users its own loopback services or the private network it sits in.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>

namespace vrax::server {

enum class TargetPolicy : std::uint8_t {
  Any,
  Loopback,  // this machine only
  Public,    // globally reachable unicast only
};

// target_allowed decides for one address; an IPv4-mapped (or NAT64) IPv6
// address is judged as the IPv4 address it carries.
bool target_allowed(const asio::ip::address& address, TargetPolicy policy);

// unmapped: ::ffff:a.b.c.d as the IPv4 address a.b.c.d, every other address as
// it is. Dual-stack sockets report IPv4 peers in the mapped form.
asio::ip::address unmapped(const asio::ip::address& address);

}  // namespace vrax::server
