#include "vrax-crypto/x25519.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "vrax-crypto/random.hpp"

namespace vrax::crypto {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "fatal: libcrypto %s failed\n", what);
  std::abort();
}

PkeyPtr private_pkey(const X25519Key& k) {
  PkeyPtr p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size()), EVP_PKEY_free);
  if (!p) crypto_failure("X25519 private key");
  return p;
}

}  // namespace

X25519Keypair x25519_generate() {
  X25519Keypair kp{};
  random_bytes(kp.private_key);
  kp.public_key = x25519_public_from_private(kp.private_key);
  return kp;
}

X25519Key x25519_public_from_private(const X25519Key& private_key) {
  auto p = private_pkey(private_key);
  X25519Key out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(p.get(), out.data(), &len) != 1 || len != out.size())
    crypto_failure("X25519 public key");
  return out;
}

std::optional<X25519Key> x25519_shared(const X25519Key& private_key, ByteSpan peer_public) {
  if (peer_public.size() != 32) return std::nullopt;
  auto self = private_pkey(private_key);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()),
               EVP_PKEY_free);
  if (!peer) return std::nullopt;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(self.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx) crypto_failure("EVP_PKEY_CTX_new");
  X25519Key out{};
  std::size_t len = out.size();
  // Derivation fails for an all-zero result, which is what we want to refuse.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return std::nullopt;
  return out;
}

}  // namespace vrax::crypto
