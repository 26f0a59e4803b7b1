// Reading a ClientHello on the server side: only what a TLS 1.3 server with
// X25519 needs.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "vrax-core/bytes.hpp"

namespace vrax::tls {

struct client_hello_view {
  byte_span message;  // header included
  byte_span random;
  byte_span session_id;
  std::vector<std::uint16_t> cipher_suites;
  std::optional<byte_span> x25519_key;
  std::optional<byte_span> cookie;
  std::string server_name;
  bool offers_tls13 = false;
};

std::expected<client_hello_view, std::string> parse_client_hello(byte_span fragment);

}  // namespace vrax::tls
