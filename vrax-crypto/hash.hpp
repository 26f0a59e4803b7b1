// SHA-256/384, HMAC and HKDF (RFC 5869) through libcrypto's EVP interface.
#pragma once

#include <cstddef>

#include "vrax-core/bytes.hpp"

namespace vrax::crypto {

enum class hash_alg { sha256, sha384 };

std::size_t digest_size(hash_alg alg);

bytes digest(hash_alg alg, byte_span data);
bytes hmac(hash_alg alg, byte_span key, byte_span data);

bytes hkdf_extract(hash_alg alg, byte_span salt, byte_span ikm);
// hkdf_expand returns `length` bytes; length must be at most 255 digests.
bytes hkdf_expand(hash_alg alg, byte_span prk, byte_span info, std::size_t length);

// equal_constant_time compares every byte whatever the earlier ones were;
// different lengths are unequal.
bool equal_constant_time(byte_span a, byte_span b);

}  // namespace vrax::crypto
