// ServerHello and HelloRetryRequest parsing (RFC 8446 section 4.1.3-4.1.4),
// as pure functions over the record fragment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "vrax-cloak/tls/handshake_error.hpp"
#include "vrax-core/bytes.hpp"

namespace vrax::tls {

struct ServerHello {
  bool retry_request = false;  // a HelloRetryRequest
  ByteSpan message;            // the whole handshake message, header included
  ByteSpan random;
  ByteSpan session_id;
  std::uint16_t cipher_suite = 0;
  ByteSpan x25519_key;             // ServerHello only
  std::optional<ByteSpan> cookie;  // HelloRetryRequest only, without its length
};

// parse_server_hello reads the first handshake message of a plaintext
// handshake record and checks it as a ServerHello or HelloRetryRequest.
std::expected<ServerHello, HandshakeError> parse_server_hello(ByteSpan fragment);

}  // namespace vrax::tls
