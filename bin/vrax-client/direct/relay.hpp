// The two relays of a proxied connection: client <-> direct socket, and
// client <-> tunnel stream. Each direction passes the other side's end of
// stream on as a half-close, so a client that sends FIN still receives the
// rest of the answer. Both run until both directions have finished or the
// first error, and must be awaited on the connection's strand.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <expected>

#include "bin/vrax-client/direct/inbound_error.hpp"
#include "vrax-cloak/mux/mux.hpp"
#include "vrax-core/bytes.hpp"

namespace vrax::inbound {

using RelayResult = std::expected<void, InboundError>;

// direct_relay writes `initial` to the destination first.
asio::awaitable<RelayResult> direct_relay(asio::ip::tcp::socket& client, asio::ip::tcp::socket& destination,
                                          ByteSpan initial);

// tunnel_relay writes `received` (bytes the stream delivered before the relay
// started) to the client first.
asio::awaitable<RelayResult> tunnel_relay(asio::ip::tcp::socket& client, mux::Stream& stream, ByteSpan received = {});

// join_directions runs the two directions of one connection until both have
// finished or the first has failed; a failure cancels the other. Both must
// be awaited on the connection's strand.
asio::awaitable<RelayResult> join_directions(asio::awaitable<RelayResult> a, asio::awaitable<RelayResult> b);

// stream_error carries a mux failure; a lost tunnel connection is TunnelGone.
InboundError stream_error(const mux::MuxError& error);

}  // namespace vrax::inbound
