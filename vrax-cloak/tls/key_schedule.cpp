#include "vrax-cloak/tls/key_schedule.hpp"

#include <algorithm>

namespace vrax::tls {

using crypto::hash_alg;

std::string_view cipher_suite::name() const {
  switch (id) {
    case suite_aes128_gcm_sha256: return "TLS_AES_128_GCM_SHA256";
    case suite_aes256_gcm_sha384: return "TLS_AES_256_GCM_SHA384";
    case suite_chacha20_poly1305_sha256: return "TLS_CHACHA20_POLY1305_SHA256";
  }
  return "unknown";
}

std::optional<cipher_suite> find_suite(std::uint16_t id) {
  switch (id) {
    case suite_aes128_gcm_sha256: return cipher_suite{id, hash_alg::sha256, crypto::aead_alg::aes128_gcm};
    case suite_aes256_gcm_sha384: return cipher_suite{id, hash_alg::sha384, crypto::aead_alg::aes256_gcm};
    case suite_chacha20_poly1305_sha256:
      return cipher_suite{id, hash_alg::sha256, crypto::aead_alg::chacha20_poly1305};
  }
  return std::nullopt;
}

bytes expand_label(hash_alg alg, byte_span secret, std::string_view label, byte_span context, std::size_t length) {
  bytes info;
  info.reserve(4 + 6 + label.size() + context.size());
  append_be16(info, static_cast<std::uint16_t>(length));
  info.push_back(static_cast<std::uint8_t>(6 + label.size()));
  append(info, as_bytes("tls13 "));
  append(info, as_bytes(label));
  info.push_back(static_cast<std::uint8_t>(context.size()));
  append(info, context);
  return crypto::hkdf_expand(alg, secret, info, length);
}

bytes derive_secret(hash_alg alg, byte_span secret, std::string_view label, byte_span transcript_hash) {
  return expand_label(alg, secret, label, transcript_hash, crypto::digest_size(alg));
}

traffic_key derive_traffic_key(const cipher_suite& suite, byte_span traffic_secret) {
  traffic_key out;
  out.key = expand_label(suite.hash, traffic_secret, "key", {}, suite.key_len());
  const bytes iv = expand_label(suite.hash, traffic_secret, "iv", {}, out.iv.size());
  std::copy(iv.begin(), iv.end(), out.iv.begin());
  return out;
}

bytes next_traffic_secret(const cipher_suite& suite, byte_span traffic_secret) {
  return expand_label(suite.hash, traffic_secret, "traffic upd", {}, suite.hash_len());
}

bytes finished_verify_data(const cipher_suite& suite, byte_span base_secret, byte_span transcript_hash) {
  const bytes key = expand_label(suite.hash, base_secret, "finished", {}, suite.hash_len());
  return crypto::hmac(suite.hash, key, transcript_hash);
}

namespace {

bytes empty_hash(hash_alg alg) { return crypto::digest(alg, {}); }

}  // namespace

handshake_secrets derive_handshake_secrets(const cipher_suite& suite, byte_span shared_secret,
                                           byte_span hello_hash) {
  const bytes zeros(suite.hash_len(), 0);
  const bytes early = crypto::hkdf_extract(suite.hash, zeros, zeros);
  const bytes derived = derive_secret(suite.hash, early, "derived", empty_hash(suite.hash));
  handshake_secrets out;
  out.handshake_secret = crypto::hkdf_extract(suite.hash, derived, shared_secret);
  out.client_handshake_traffic = derive_secret(suite.hash, out.handshake_secret, "c hs traffic", hello_hash);
  out.server_handshake_traffic = derive_secret(suite.hash, out.handshake_secret, "s hs traffic", hello_hash);
  return out;
}

application_secrets derive_application_secrets(const cipher_suite& suite, byte_span handshake_secret,
                                               byte_span server_finished_hash) {
  const bytes zeros(suite.hash_len(), 0);
  const bytes derived = derive_secret(suite.hash, handshake_secret, "derived", empty_hash(suite.hash));
  const bytes master = crypto::hkdf_extract(suite.hash, derived, zeros);
  application_secrets out;
  out.client_application_traffic = derive_secret(suite.hash, master, "c ap traffic", server_finished_hash);
  out.server_application_traffic = derive_secret(suite.hash, master, "s ap traffic", server_finished_hash);
  out.exporter_master = derive_secret(suite.hash, master, "exp master", server_finished_hash);
  return out;
}

bytes export_keying_material(const cipher_suite& suite, byte_span exporter_master, std::string_view label,
                             byte_span context, std::size_t length) {
  const bytes secret = derive_secret(suite.hash, exporter_master, label, empty_hash(suite.hash));
  return expand_label(suite.hash, secret, "exporter", crypto::digest(suite.hash, context), length);
}

}  // namespace vrax::tls
