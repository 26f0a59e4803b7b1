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

enum class AeadAlg { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

inline constexpr std::size_t aead_nonce_size = 12;
inline constexpr std::size_t aead_tag_size = 16;
std::size_t aead_key_size(AeadAlg alg);

class Aead {
 public:
  enum class Direction { Seal, Open };

  // The key must have aead_key_size(alg) bytes.
  Aead(AeadAlg alg, Direction dir, ByteSpan key);
  ~Aead();
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;

  AeadAlg alg() const { return alg_; }

  // seal encrypts `data` in place and writes the tag (direction::seal only).
  void seal(std::span<const std::uint8_t, aead_nonce_size> nonce, ByteSpan aad, std::span<std::uint8_t> data,
            std::span<std::uint8_t, aead_tag_size> tag);
  // open decrypts `data` in place; false when the tag does not match, and
  // then `data` holds garbage (direction::open only).
  [[nodiscard]] bool open(std::span<const std::uint8_t, aead_nonce_size> nonce, ByteSpan aad,
                          std::span<std::uint8_t> data, std::span<const std::uint8_t, aead_tag_size> tag);

 private:
  struct CtxDeleter {
    void operator()(void* ctx) const;
  };
  AeadAlg alg_;
  Direction dir_;
  std::unique_ptr<void, CtxDeleter> ctx_;  // EVP_CIPHER_CTX
};

}  // namespace vrax::crypto
