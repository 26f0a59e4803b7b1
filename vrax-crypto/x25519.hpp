// X25519 (RFC 7748) key agreement.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "vrax-core/bytes.hpp"

namespace vrax::crypto {

using X25519Key = std::array<std::uint8_t, 32>;

struct X25519Keypair {
  X25519Key private_key;
  X25519Key public_key;
};

// x25519_generate draws the private key from the system random source.
X25519Keypair x25519_generate();
X25519Key x25519_public_from_private(const X25519Key& private_key);
// x25519_shared fails when the peer's key is not 32 bytes or the result is all
// zeros (a small-order peer key, RFC 7748 section 6.1).
std::optional<X25519Key> x25519_shared(const X25519Key& private_key, ByteSpan peer_public);

}  // namespace vrax::crypto
