// TLS 1.3 record protection for one direction (RFC 8446 section 5.2):
// nonce = IV xor sequence number, additional data = the record header.
#pragma once

#include <cstdint>
#include <optional>

#include "vrax-cloak/tls/key_schedule.hpp"
#include "vrax-core/bytes.hpp"
#include "vrax-crypto/aead.hpp"

namespace vrax::tls {

inline constexpr std::uint8_t content_change_cipher_spec = 20;
inline constexpr std::uint8_t content_alert = 21;
inline constexpr std::uint8_t content_handshake = 22;
inline constexpr std::uint8_t content_application_data = 23;

inline constexpr std::size_t record_header_len = 5;
inline constexpr std::size_t max_plaintext_len = 16384;
// max_ciphertext_len: 2^14 + 256, RFC 8446 section 5.2. Bounds what one record
// from the peer can make us buffer.
inline constexpr std::size_t max_ciphertext_len = 16640;

struct InnerPlaintext {
  std::uint8_t type;
  std::span<std::uint8_t> content;  // aliases the record body
};

class RecordProtection {
 public:
  RecordProtection(const CipherSuite& suite, crypto::Aead::Direction dir, ByteSpan traffic_secret);

  const CipherSuite& suite() const { return suite_; }
  const Bytes& traffic_secret() const { return secret_; }
  std::uint64_t sequence() const { return seq_; }

  // sealed_size: the record's size on the wire for `plaintext_len` bytes.
  static constexpr std::size_t sealed_size(std::size_t plaintext_len) {
    return record_header_len + plaintext_len + 1 + crypto::aead_tag_size;
  }
  // seal_record writes one protected record (header, ciphertext, tag) for
  // `plaintext` with inner type `type` at the start of `out`, which must hold
  // sealed_size(plaintext.size()) bytes.
  void seal_record(std::span<std::uint8_t> out, std::uint8_t type, ByteSpan plaintext);
  // This one appends the record to `out`.
  void seal_record(Bytes& out, std::uint8_t type, ByteSpan plaintext);

  // open_record decrypts `body` in place. Nothing when the tag fails;
  // otherwise the inner type and content, with an all-zero plaintext
  // reported as type 0 and empty content. The sequence number advances
  // either way.
  std::optional<InnerPlaintext> open_record(ByteSpan header, std::span<std::uint8_t> body);

  // update_traffic_secret moves to the next generation of keys (KeyUpdate).
  void update_traffic_secret();

 private:
  void install(ByteSpan traffic_secret);
  std::array<std::uint8_t, 12> nonce() const;

  CipherSuite suite_;
  crypto::Aead::Direction dir_;
  Bytes secret_;
  std::array<std::uint8_t, 12> iv_{};
  std::optional<crypto::Aead> aead_;
  std::uint64_t seq_ = 0;
};

}  // namespace vrax::tls
