// One client connection: TLS, authentication, capabilities, then streams.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "server_config.hpp"
#include "server_tls.hpp"

namespace vrax::server {

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, const ServerConfig& config, TlsAcceptor& acceptor);

}  // namespace vrax::server
