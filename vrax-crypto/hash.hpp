// SHA-256/384, HMAC and HKDF (RFC 5869) through libcrypto's EVP interface.
#pragma once

#include <cstddef>

#include "vrax-core/bytes.hpp"

namespace vrax::crypto {

enum class HashAlg { Sha256, Sha384 };

std::size_t digest_size(HashAlg alg);

Bytes digest(HashAlg alg, ByteSpan data);
Bytes hmac(HashAlg alg, ByteSpan key, ByteSpan data);

Bytes hkdf_extract(HashAlg alg, ByteSpan salt, ByteSpan ikm);
// hkdf_expand returns `length` bytes; length must be at most 255 digests.
Bytes hkdf_expand(HashAlg alg, ByteSpan prk, ByteSpan info, std::size_t length);

// equal_constant_time compares every byte whatever the earlier ones were;
// different lengths are unequal.
bool equal_constant_time(ByteSpan a, ByteSpan b);

}  // namespace vrax::crypto
