// The server's TLS 1.3 end, in either mode, as a byte_stream the
// multiplexer can run on.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <string>

#include "server_config.hpp"
#include "vrax-cloak/byte_stream.hpp"

namespace vrax::server {

class server_stream : public cloak::byte_stream {
 public:
  virtual bytes export_keying_material(std::string_view label, byte_span context, std::size_t length) = 0;
};

// tls_acceptor: what a mode needs for every connection (the OpenSSL context,
// the reality key), built once.
class tls_acceptor {
 public:
  static std::expected<std::unique_ptr<tls_acceptor>, std::string> create(const ServerConfig& config);
  virtual ~tls_acceptor() = default;
  // accept runs the server handshake on a connected socket.
  virtual asio::awaitable<std::expected<std::unique_ptr<server_stream>, std::string>> accept(
      asio::ip::tcp::socket socket) = 0;
};

}  // namespace vrax::server
