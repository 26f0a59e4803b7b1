// The TLS 1.3 key schedule (RFC 8446 section 7) for the three suites we speak.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vrax-core/bytes.hpp"
#include "vrax-crypto/aead.hpp"
#include "vrax-crypto/hash.hpp"

namespace vrax::tls {

inline constexpr std::uint16_t suite_aes128_gcm_sha256 = 0x1301;
inline constexpr std::uint16_t suite_aes256_gcm_sha384 = 0x1302;
inline constexpr std::uint16_t suite_chacha20_poly1305_sha256 = 0x1303;

struct CipherSuite {
  std::uint16_t id;
  crypto::HashAlg hash;
  crypto::AeadAlg aead;

  std::size_t hash_len() const { return crypto::digest_size(hash); }
  std::size_t key_len() const { return crypto::aead_key_size(aead); }
  std::string_view name() const;
};

std::optional<CipherSuite> find_suite(std::uint16_t id);

// HKDF-Expand-Label with the "tls13 " prefix.
Bytes expand_label(crypto::HashAlg alg, ByteSpan secret, std::string_view label, ByteSpan context, std::size_t length);
// Derive-Secret over an already computed transcript hash.
Bytes derive_secret(crypto::HashAlg alg, ByteSpan secret, std::string_view label, ByteSpan transcript_hash);

struct TrafficKey {
  Bytes key;
  std::array<std::uint8_t, 12> iv;
};
TrafficKey derive_traffic_key(const CipherSuite& suite, ByteSpan traffic_secret);

// next_traffic_secret: the secret after a KeyUpdate ("traffic upd").
Bytes next_traffic_secret(const CipherSuite& suite, ByteSpan traffic_secret);

// finished_verify_data: HMAC(finished key of `base_secret`, transcript hash).
Bytes finished_verify_data(const CipherSuite& suite, ByteSpan base_secret, ByteSpan transcript_hash);

// The secrets of one handshake, in the order the schedule produces them.
struct HandshakeSecrets {
  Bytes handshake_secret;
  Bytes client_handshake_traffic;
  Bytes server_handshake_traffic;
};
HandshakeSecrets derive_handshake_secrets(const CipherSuite& suite, ByteSpan shared_secret, ByteSpan hello_hash);

struct ApplicationSecrets {
  Bytes client_application_traffic;
  Bytes server_application_traffic;
  Bytes exporter_master;
};
ApplicationSecrets derive_application_secrets(const CipherSuite& suite, ByteSpan handshake_secret,
                                              ByteSpan server_finished_hash);

// export_keying_material: the RFC 8446 section 7.5 exporter.
Bytes export_keying_material(const CipherSuite& suite, ByteSpan exporter_master, std::string_view label,
                             ByteSpan context, std::size_t length);

}  // namespace vrax::tls
