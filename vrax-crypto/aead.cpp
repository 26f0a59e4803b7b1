#include "vrax-crypto/aead.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vrax::crypto {

namespace {

[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "fatal: libcrypto %s failed\n", what);
  std::abort();
}

const EVP_CIPHER* cipher(AeadAlg alg) {
  switch (alg) {
    case AeadAlg::Aes128Gcm: return EVP_aes_128_gcm();
    case AeadAlg::Aes256Gcm: return EVP_aes_256_gcm();
    case AeadAlg::Chacha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

int checked_len(std::size_t n) {
  if (n > INT_MAX) crypto_failure("AEAD input length");
  return static_cast<int>(n);
}

}  // namespace

std::size_t aead_key_size(AeadAlg alg) { return alg == AeadAlg::Aes128Gcm ? 16 : 32; }

void Aead::CtxDeleter::operator()(void* ctx) const { EVP_CIPHER_CTX_free(as_ctx(ctx)); }

Aead::Aead(AeadAlg alg, Direction dir, ByteSpan key) : alg_(alg), dir_(dir), ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_ || key.size() != aead_key_size(alg)) crypto_failure("AEAD set-up");
  const int enc = dir == Direction::Seal ? 1 : 0;
  if (EVP_CipherInit_ex(as_ctx(ctx_.get()), cipher(alg), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(as_ctx(ctx_.get()), EVP_CTRL_AEAD_SET_IVLEN, aead_nonce_size, nullptr) != 1 ||
      EVP_CipherInit_ex(as_ctx(ctx_.get()), nullptr, nullptr, key.data(), nullptr, enc) != 1)
    crypto_failure("AEAD key set-up");
}

Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

void Aead::seal(std::span<const std::uint8_t, aead_nonce_size> nonce, ByteSpan aad, std::span<std::uint8_t> data,
                std::span<std::uint8_t, aead_tag_size> tag) {
  auto* ctx = as_ctx(ctx_.get());
  int len = 0;
  if (dir_ != Direction::Seal || EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), checked_len(aad.size())) != 1) ||
      (!data.empty() && EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), checked_len(data.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, data.data() + data.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, aead_tag_size, tag.data()) != 1)
    crypto_failure("AEAD seal");
}

bool Aead::open(std::span<const std::uint8_t, aead_nonce_size> nonce, ByteSpan aad, std::span<std::uint8_t> data,
                std::span<const std::uint8_t, aead_tag_size> tag) {
  auto* ctx = as_ctx(ctx_.get());
  int len = 0;
  if (dir_ != Direction::Open || EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, aead_tag_size, const_cast<std::uint8_t*>(tag.data())) != 1)
    crypto_failure("AEAD open");
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), checked_len(aad.size())) != 1) return false;
  if (!data.empty() && EVP_DecryptUpdate(ctx, data.data(), &len, data.data(), checked_len(data.size())) != 1)
    return false;
  return EVP_DecryptFinal_ex(ctx, data.data() + data.size(), &len) == 1;
}

}  // namespace vrax::crypto
