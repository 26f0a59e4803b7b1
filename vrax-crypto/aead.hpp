// AEAD seal/open (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305) with 12-byte
// nonces and 16-byte tags. One object per key and direction: the cipher
// context is set up once and reused for every record, so sealing allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "vrax-core/bytes.hpp"

namespace vrax::crypto {

enum class aead_alg { aes128_gcm, aes256_gcm, chacha20_poly1305 };

inline constexpr std::size_t aead_nonce_size = 12;
inline constexpr std::size_t aead_tag_size = 16;
std::size_t aead_key_size(aead_alg alg);

class aead {
 public:
  enum class direction { seal, open };

  // The key must have aead_key_size(alg) bytes.
  aead(aead_alg alg, direction dir, byte_span key);
  ~aead();
  aead(aead&&) noexcept;
  aead& operator=(aead&&) noexcept;

  aead_alg alg() const { return alg_; }

  // seal encrypts `data` in place and writes the tag (direction::seal only).
  void seal(std::span<const std::uint8_t, aead_nonce_size> nonce, byte_span aad, std::span<std::uint8_t> data,
            std::span<std::uint8_t, aead_tag_size> tag);
  // open decrypts `data` in place; false when the tag does not match, and
  // then `data` holds garbage (direction::open only).
  [[nodiscard]] bool open(std::span<const std::uint8_t, aead_nonce_size> nonce, byte_span aad,
                          std::span<std::uint8_t> data, std::span<const std::uint8_t, aead_tag_size> tag);

 private:
  struct ctx_deleter {
    void operator()(void* ctx) const;
  };
  aead_alg alg_;
  direction dir_;
  std::unique_ptr<void, ctx_deleter> ctx_;  // EVP_CIPHER_CTX
};

}  // namespace vrax::crypto
