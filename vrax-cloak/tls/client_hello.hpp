// The ClientHello we send: one fixed, browser-like shape for every connection.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "vrax-core/bytes.hpp"

namespace vrax::tls {

struct ClientHelloParams {
  std::array<std::uint8_t, 32> random;
  std::array<std::uint8_t, 32> session_id;
  std::string_view server_name;
  std::array<std::uint8_t, 32> x25519_public;
  ByteSpan cookie;  // from a HelloRetryRequest; empty in a first ClientHello
  bool send_cookie = false;
};

// The signature schemes we offer; a server's CertificateVerify must use one.
inline constexpr std::array<std::uint16_t, 10> offered_signature_schemes = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                                                                            0x0501, 0x0806, 0x0601, 0x0201, 0x0203};

// build_client_hello returns the handshake message (type, length, body).
Bytes build_client_hello(const ClientHelloParams& p);

// plaintext_record wraps a handshake message in one record with version 03 01.
Bytes plaintext_record(std::uint8_t type, ByteSpan fragment);

}  // namespace vrax::tls
