// ServerHello and HelloRetryRequest parsing (RFC 8446 section 4.1.3-4.1.4),
// as pure functions over the record fragment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "vrax-cloak/tls/handshake_error.hpp"
#include "vrax-core/bytes.hpp"

namespace vrax::tls {

struct server_hello {
  bool retry_request = false;  // a HelloRetryRequest
  byte_span message;           // the whole handshake message, header included
  byte_span random;
  byte_span session_id;
  std::uint16_t cipher_suite = 0;
  byte_span x25519_key;             // ServerHello only
  std::optional<byte_span> cookie;  // HelloRetryRequest only, without its length
};

// parse_server_hello reads the first handshake message of a plaintext
// handshake record and checks it as a ServerHello or HelloRetryRequest.
std::expected<server_hello, HandshakeError> parse_server_hello(byte_span fragment);

}  // namespace vrax::tls
