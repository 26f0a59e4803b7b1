#include "vrax-crypto/x25519.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "vrax-crypto/random.hpp"

namespace vrax::crypto {

namespace {

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "fatal: libcrypto %s failed\n", what);
  std::abort();
}

pkey_ptr private_pkey(const x25519_key& k) {
  pkey_ptr p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size()), EVP_PKEY_free);
  if (!p) crypto_failure("X25519 private key");
  return p;
}

}  // namespace

x25519_keypair x25519_generate() {
  x25519_keypair kp{};
  random_bytes(kp.private_key);
  kp.public_key = x25519_public_from_private(kp.private_key);
  return kp;
}

x25519_key x25519_public_from_private(const x25519_key& private_key) {
  auto p = private_pkey(private_key);
  x25519_key out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(p.get(), out.data(), &len) != 1 || len != out.size())
    crypto_failure("X25519 public key");
  return out;
}

std::optional<x25519_key> x25519_shared(const x25519_key& private_key, byte_span peer_public) {
  if (peer_public.size() != 32) return std::nullopt;
  auto self = private_pkey(private_key);
  pkey_ptr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()),
                EVP_PKEY_free);
  if (!peer) return std::nullopt;
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(self.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx) crypto_failure("EVP_PKEY_CTX_new");
  x25519_key out{};
  std::size_t len = out.size();
  // Derivation fails for an all-zero result, which is what we want to refuse.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return std::nullopt;
  return out;
}

}  // namespace vrax::crypto
