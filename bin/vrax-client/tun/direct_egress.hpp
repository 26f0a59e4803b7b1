// Direct egress of TUN mode: TCP connections that leave through the physical
// network instead of coming back into the adapter. Each connect runs under a
// lease on the target's /32 route through the physical gateway, and every
// socket is also bound to the physical device: Linux routes each packet anew,
// so the binding keeps the connection out of the adapter once the lease is
// released after the connect.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>

#include "bin/vrax-client/direct/direct_connect.hpp"
#include "bin/vrax-client/direct/inbound_error.hpp"
#include "bin/vrax-client/tun/host_route_leases.hpp"
#include "platform/route_commands.hpp"
#include "vrax-core/target_address.hpp"

namespace vrax::client::tun {

// connect_direct_egress connects to `target` through `physical` (an empty
// device name leaves the socket unbound); the socket has TCP_NODELAY set. A
// name is resolved with `names` first and its IPv4 addresses are tried in
// order: the first connection wins, else the last failure is returned.
// Addresses of the fake-IP range are never dialled: they lead back into the
// adapter. `host_routes` gives the route leases; null connects without them.
asio::awaitable<std::expected<asio::ip::tcp::socket, inbound::InboundError>> connect_direct_egress(
    const TargetAddress& target, std::uint16_t port, const platform::DefaultRoute& physical,
    inbound::DirectNameLookup& names, HostRouteLeaseTable* host_routes);

}  // namespace vrax::client::tun
