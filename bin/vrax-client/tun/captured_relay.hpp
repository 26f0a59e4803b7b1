// The two relays of a captured TCP connection: application <-> tunnel
// stream, and application <-> direct socket. An end of stream on either side
// is passed on as a half-close, so the other direction goes on until it ends
// too. Both run until both directions have finished or the first error, and
// must be awaited on the connection's strand.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "bin/vrax-client/direct/relay.hpp"
#include "vrax-cloak/mux/mux.hpp"
#include "vrax-tun/proxy/captured_tcp_stream.hpp"

namespace vrax::client::tun {

asio::awaitable<inbound::RelayResult> relay_with_tunnel(vrax::tun::CapturedTcpStream& application, mux::Stream& stream);

asio::awaitable<inbound::RelayResult> relay_with_socket(vrax::tun::CapturedTcpStream& application,
                                                        asio::ip::tcp::socket& remote);

// captured_error: why the application's side failed.
inbound::InboundError captured_error(vrax::tun::CapturedStreamError error);

}  // namespace vrax::client::tun
