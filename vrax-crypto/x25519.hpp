// X25519 (RFC 7748) key agreement.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "vrax-core/bytes.hpp"

namespace vrax::crypto {

using x25519_key = std::array<std::uint8_t, 32>;

struct x25519_keypair {
  x25519_key private_key;
  x25519_key public_key;
};

// x25519_generate draws the private key from the system random source.
x25519_keypair x25519_generate();
x25519_key x25519_public_from_private(const x25519_key& private_key);
// x25519_shared fails when the peer's key is not 32 bytes or the result is all
// zeros (a small-order peer key, RFC 7748 section 6.1).
std::optional<x25519_key> x25519_shared(const x25519_key& private_key, byte_span peer_public);

}  // namespace vrax::crypto
