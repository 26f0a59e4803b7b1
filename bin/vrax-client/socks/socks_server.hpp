// The SOCKS5 side of the proxy port (RFC 1928, no authentication): CONNECT,
// routed direct or through a tunnel stream, and UDP ASSOCIATE, always
// through a tunnel UDP association.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>

#include "bin/vrax-client/direct/connection_io.hpp"
#include "bin/vrax-client/direct/inbound_context.hpp"
#include "vrax-core/socket_address.hpp"

namespace vrax::inbound {

// serve_socks5 runs one classified connection to its end. The handshake must
// finish within 5 s of `started`. Run it on the connection's strand.
asio::awaitable<HandlerResult> serve_socks5(asio::ip::tcp::socket& client, const SocketAddress& peer,
                                            const InboundContext& context,
                                            std::chrono::steady_clock::time_point started);

}  // namespace vrax::inbound
