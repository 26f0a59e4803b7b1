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

// AcceptedTls: an established connection and the identity mask its keys give
// (the one thing the authentication needs from the TLS layer).
struct AcceptedTls {
  std::unique_ptr<cloak::ByteStream> stream;
  Bytes identity_mask;
};

// TlsAcceptor: what a mode needs for every connection (the OpenSSL context,
// the reality key), built once.
class TlsAcceptor {
 public:
  static std::expected<std::unique_ptr<TlsAcceptor>, std::string> create(const ServerConfig& config);
  virtual ~TlsAcceptor() = default;
  // accept runs the server handshake on a connected socket.
  virtual asio::awaitable<std::expected<AcceptedTls, std::string>> accept(asio::ip::tcp::socket socket) = 0;
};

}  // namespace vrax::server
