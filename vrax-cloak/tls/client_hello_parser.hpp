// Reading a ClientHello on the server side: only what a TLS 1.3 server with
// X25519 needs.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "vrax-core/bytes.hpp"

namespace vrax::tls {

struct ClientHelloView {
  ByteSpan message;  // header included
  ByteSpan random;
  ByteSpan session_id;
  std::vector<std::uint16_t> cipher_suites;
  std::optional<ByteSpan> x25519_key;
  std::optional<ByteSpan> cookie;
  std::string server_name;
  bool offers_tls13 = false;
};

std::expected<ClientHelloView, std::string> parse_client_hello(ByteSpan fragment);

}  // namespace vrax::tls
