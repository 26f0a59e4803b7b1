// The mixed inbound: one TCP listener for SOCKS5 and HTTP proxy clients.
// Each accepted connection is classified by its first byte, without
// consuming it, and handed whole to the SOCKS5 or the HTTP server.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <system_error>

#include "bin/vrax-client/direct/inbound_context.hpp"
#include "vrax-core/socket_address.hpp"

namespace vrax::inbound {

// run_mixed_inbound accepts until the listener itself fails and returns that
// error. A failure of one pending connection is skipped; running out of
// descriptors or memory pauses accepting for 100 ms at a time (one warning
// per shortage). Every connection runs in its own task on its own strand;
// none can stall the loop.
asio::awaitable<std::error_code> run_mixed_inbound(asio::ip::tcp::acceptor& listener,
                                                   std::shared_ptr<const InboundContext> context);

// handle_connection is one connection's task (backoff, active flag,
// classification, handler, log line). The socket's executor must be a strand.
asio::awaitable<void> handle_connection(asio::ip::tcp::socket socket, SocketAddress peer,
                                        std::shared_ptr<const InboundContext> context);

}  // namespace vrax::inbound
