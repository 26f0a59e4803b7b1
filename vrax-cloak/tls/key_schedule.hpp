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

struct cipher_suite {
  std::uint16_t id;
  crypto::hash_alg hash;
  crypto::aead_alg aead;

  std::size_t hash_len() const { return crypto::digest_size(hash); }
  std::size_t key_len() const { return crypto::aead_key_size(aead); }
  std::string_view name() const;
};

std::optional<cipher_suite> find_suite(std::uint16_t id);

// HKDF-Expand-Label with the "tls13 " prefix.
bytes expand_label(crypto::hash_alg alg, byte_span secret, std::string_view label, byte_span context,
                   std::size_t length);
// Derive-Secret over an already computed transcript hash.
bytes derive_secret(crypto::hash_alg alg, byte_span secret, std::string_view label, byte_span transcript_hash);

struct traffic_key {
  bytes key;
  std::array<std::uint8_t, 12> iv;
};
traffic_key derive_traffic_key(const cipher_suite& suite, byte_span traffic_secret);

// next_traffic_secret: the secret after a KeyUpdate ("traffic upd").
bytes next_traffic_secret(const cipher_suite& suite, byte_span traffic_secret);

// finished_verify_data: HMAC(finished key of `base_secret`, transcript hash).
bytes finished_verify_data(const cipher_suite& suite, byte_span base_secret, byte_span transcript_hash);

// The secrets of one handshake, in the order the schedule produces them.
struct handshake_secrets {
  bytes handshake_secret;
  bytes client_handshake_traffic;
  bytes server_handshake_traffic;
};
handshake_secrets derive_handshake_secrets(const cipher_suite& suite, byte_span shared_secret,
                                           byte_span hello_hash);

struct application_secrets {
  bytes client_application_traffic;
  bytes server_application_traffic;
  bytes exporter_master;
};
application_secrets derive_application_secrets(const cipher_suite& suite, byte_span handshake_secret,
                                               byte_span server_finished_hash);

// export_keying_material: the RFC 8446 section 7.5 exporter.
bytes export_keying_material(const cipher_suite& suite, byte_span exporter_master, std::string_view label,
                             byte_span context, std::size_t length);

}  // namespace vrax::tls
