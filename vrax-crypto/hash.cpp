#include "vrax-crypto/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

namespace vrax::crypto {

namespace {

const EVP_MD* md(HashAlg alg) { return alg == HashAlg::Sha384 ? EVP_sha384() : EVP_sha256(); }

// These calls fail only on allocation failure or a misuse of the API.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "fatal: libcrypto %s failed\n", what);
  std::abort();
}

}  // namespace

std::size_t digest_size(HashAlg alg) { return alg == HashAlg::Sha384 ? 48 : 32; }

Bytes digest(HashAlg alg, ByteSpan data) {
  Bytes out(digest_size(alg));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md(alg), nullptr) != 1) crypto_failure("digest");
  return out;
}

Bytes hmac(HashAlg alg, ByteSpan key, ByteSpan data) {
  Bytes out(digest_size(alg));
  unsigned int len = 0;
  static constexpr std::uint8_t empty_key = 0;
  const void* key_ptr = key.empty() ? &empty_key : key.data();
  if (HMAC(md(alg), key_ptr, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) == nullptr)
    crypto_failure("HMAC");
  return out;
}

Bytes hkdf_extract(HashAlg alg, ByteSpan salt, ByteSpan ikm) {
  // RFC 5869: an absent salt is a string of HashLen zeros.
  if (salt.empty()) {
    const Bytes zeros(digest_size(alg), 0);
    return hmac(alg, zeros, ikm);
  }
  return hmac(alg, salt, ikm);
}

Bytes hkdf_expand(HashAlg alg, ByteSpan prk, ByteSpan info, std::size_t length) {
  const std::size_t hash_len = digest_size(alg);
  if (length > 255 * hash_len) crypto_failure("HKDF-Expand length");
  Bytes out;
  out.reserve(length + hash_len);
  Bytes input;  // T(i-1) | info | i
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    input.assign(out.end() - static_cast<std::ptrdiff_t>(counter == 1 ? 0 : hash_len), out.end());
    append(input, info);
    input.push_back(counter);
    const Bytes block = hmac(alg, prk, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

bool equal_constant_time(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vrax::crypto
