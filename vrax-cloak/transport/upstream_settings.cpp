#include "vrax-cloak/transport/upstream_settings.hpp"

#include <cerrno>
#include <system_error>

#include "vrax-core/read_file.hpp"
#include "vrax-crypto/hex.hpp"

namespace vrax::transport {

tls::HandshakeSettings UpstreamSettings::handshake() const {
  tls::HandshakeSettings s;
  s.server_name = server_name;
  s.certificate = mode == UpstreamMode::Reality ? tls::CertPolicy{tls::CertCheck::None, {}} : certificate;
  if (mode == UpstreamMode::Reality) {
    s.reality_public_key = reality_public_key;
    s.reality_require_binding = reality_require_binding;
  }
  return s;
}

std::expected<UpstreamSettings, std::string> upstream_settings(const config::UpstreamConfig& upstream) {
  UpstreamSettings s;
  s.id = upstream.id;
  s.uuid = upstream.uuid;
  if (upstream.mode == "reality") {
    if (!upstream.masquerade_domain || !upstream.reality_public_key)
      return std::unexpected("upstream `" + upstream.id +
                             "`: reality mode needs masquerade_domain and reality_public_key");
    auto key = crypto::decode_hex(*upstream.reality_public_key);
    if (!key) return std::unexpected("reality_public_key hex decode: " + std::string(crypto::to_string(key.error())));
    if (key->size() != 32) return std::unexpected("reality_public_key hex decode: expected 32 bytes");
    s.mode = UpstreamMode::Reality;
    s.server_name = *upstream.masquerade_domain;
    s.reality_public_key.emplace();
    std::copy(key->begin(), key->end(), s.reality_public_key->begin());
    s.reality_require_binding = upstream.reality_require_binding;
    return s;
  }
  s.server_name = upstream.sni;
  if (upstream.trusted_cert_der_path) {
    const std::string& path = *upstream.trusted_cert_der_path;
    const auto der = read_file(path);
    if (!der) return std::unexpected("failed to read trusted_cert_der_path `" + path + "`: " + der.error().message());
    s.certificate.trusted_der.assign(der->begin(), der->end());
    s.certificate.check = tls::CertCheck::TrustedCertificate;
  } else {
    s.certificate.check = upstream.verify_cert ? tls::CertCheck::SystemRoots : tls::CertCheck::None;
  }
  return s;
}

}  // namespace vrax::transport
