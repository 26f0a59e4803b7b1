// One client connection: TLS, authentication, capabilities, then streams.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "admission.hpp"
#include "server_config.hpp"
#include "server_tls.hpp"

namespace vrax::server {

// serve_connection holds `admission` until the client has authenticated.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, const ServerConfig& config, TlsAcceptor& acceptor,
                                       Admission::Ticket admission);

}  // namespace vrax::server
