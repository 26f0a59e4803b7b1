#include "vrax-cloak/tls/key_schedule.hpp"

#include <algorithm>

namespace vrax::tls {

using crypto::HashAlg;

std::string_view CipherSuite::name() const {
  switch (id) {
    case suite_aes128_gcm_sha256: return "TLS_AES_128_GCM_SHA256";
    case suite_aes256_gcm_sha384: return "TLS_AES_256_GCM_SHA384";
    case suite_chacha20_poly1305_sha256: return "TLS_CHACHA20_POLY1305_SHA256";
  }
  return "unknown";
}

std::optional<CipherSuite> find_suite(std::uint16_t id) {
  switch (id) {
    case suite_aes128_gcm_sha256: return CipherSuite{id, HashAlg::Sha256, crypto::AeadAlg::Aes128Gcm};
    case suite_aes256_gcm_sha384: return CipherSuite{id, HashAlg::Sha384, crypto::AeadAlg::Aes256Gcm};
    case suite_chacha20_poly1305_sha256: return CipherSuite{id, HashAlg::Sha256, crypto::AeadAlg::Chacha20Poly1305};
  }
  return std::nullopt;
}

Bytes expand_label(HashAlg alg, ByteSpan secret, std::string_view label, ByteSpan context, std::size_t length) {
  Bytes info;
  info.reserve(4 + 6 + label.size() + context.size());
  append_be16(info, static_cast<std::uint16_t>(length));
  info.push_back(static_cast<std::uint8_t>(6 + label.size()));
  append(info, as_bytes("tls13 "));
  append(info, as_bytes(label));
  info.push_back(static_cast<std::uint8_t>(context.size()));
  append(info, context);
  return crypto::hkdf_expand(alg, secret, info, length);
}

Bytes derive_secret(HashAlg alg, ByteSpan secret, std::string_view label, ByteSpan transcript_hash) {
  return expand_label(alg, secret, label, transcript_hash, crypto::digest_size(alg));
}

TrafficKey derive_traffic_key(const CipherSuite& suite, ByteSpan traffic_secret) {
  TrafficKey out;
  out.key = expand_label(suite.hash, traffic_secret, "key", {}, suite.key_len());
  const Bytes iv = expand_label(suite.hash, traffic_secret, "iv", {}, out.iv.size());
  std::copy(iv.begin(), iv.end(), out.iv.begin());
  return out;
}

Bytes next_traffic_secret(const CipherSuite& suite, ByteSpan traffic_secret) {
  return expand_label(suite.hash, traffic_secret, "traffic upd", {}, suite.hash_len());
}

Bytes finished_verify_data(const CipherSuite& suite, ByteSpan base_secret, ByteSpan transcript_hash) {
  const Bytes key = expand_label(suite.hash, base_secret, "finished", {}, suite.hash_len());
  return crypto::hmac(suite.hash, key, transcript_hash);
}

namespace {

Bytes empty_hash(HashAlg alg) { return crypto::digest(alg, {}); }

}  // namespace

HandshakeSecrets derive_handshake_secrets(const CipherSuite& suite, ByteSpan shared_secret, ByteSpan hello_hash) {
  const Bytes zeros(suite.hash_len(), 0);
  const Bytes early = crypto::hkdf_extract(suite.hash, zeros, zeros);
  const Bytes derived = derive_secret(suite.hash, early, "derived", empty_hash(suite.hash));
  HandshakeSecrets out;
  out.handshake_secret = crypto::hkdf_extract(suite.hash, derived, shared_secret);
  out.client_handshake_traffic = derive_secret(suite.hash, out.handshake_secret, "c hs traffic", hello_hash);
  out.server_handshake_traffic = derive_secret(suite.hash, out.handshake_secret, "s hs traffic", hello_hash);
  return out;
}

ApplicationSecrets derive_application_secrets(const CipherSuite& suite, ByteSpan handshake_secret,
                                              ByteSpan server_finished_hash) {
  const Bytes zeros(suite.hash_len(), 0);
  const Bytes derived = derive_secret(suite.hash, handshake_secret, "derived", empty_hash(suite.hash));
  const Bytes master = crypto::hkdf_extract(suite.hash, derived, zeros);
  ApplicationSecrets out;
  out.client_application_traffic = derive_secret(suite.hash, master, "c ap traffic", server_finished_hash);
  out.server_application_traffic = derive_secret(suite.hash, master, "s ap traffic", server_finished_hash);
  out.exporter_master = derive_secret(suite.hash, master, "exp master", server_finished_hash);
  return out;
}

Bytes export_keying_material(const CipherSuite& suite, ByteSpan exporter_master, std::string_view label,
                             ByteSpan context, std::size_t length) {
  const Bytes secret = derive_secret(suite.hash, exporter_master, label, empty_hash(suite.hash));
  return expand_label(suite.hash, secret, "exporter", crypto::digest(suite.hash, context), length);
}

}  // namespace vrax::tls
