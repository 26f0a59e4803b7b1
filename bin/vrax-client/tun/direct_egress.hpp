// Direct egress of TUN mode: TCP connections that leave through the physical
// network instead of coming back into the adapter. Every socket is bound to
// the physical device, since the half-default routes would capture it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>

#include "bin/vrax-client/direct/direct_connect.hpp"
#include "bin/vrax-client/direct/inbound_error.hpp"
#include "platform/route_commands.hpp"
#include "vrax-core/target_address.hpp"

namespace vrax::client::tun {

// connect_direct_egress connects to `target` through `physical` (an empty
// device name leaves the socket unbound); the socket has TCP_NODELAY set. A
// name is resolved with `names` first and its IPv4 addresses are tried in
// order: the first connection wins, else the last failure is returned.
// Addresses of the fake-IP range are never dialled: they lead back into the
// adapter.
asio::awaitable<std::expected<asio::ip::tcp::socket, inbound::InboundError>> connect_direct_egress(
    const TargetAddress& target, std::uint16_t port, const platform::DefaultRoute& physical,
    inbound::DirectNameLookup& names);

}  // namespace vrax::client::tun
