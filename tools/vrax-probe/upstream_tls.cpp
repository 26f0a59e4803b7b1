#include "upstream_tls.hpp"

#include <charconv>
#include <system_error>

#include "vrax-core/read_file.hpp"
#include "vrax-crypto/hex.hpp"

namespace vrax::probe {

std::expected<tls::HandshakeSettings, std::string> upstream_tls_settings(const config::UpstreamConfig& upstream) {
  tls::HandshakeSettings s;
  if (upstream.mode == "reality") {
    if (!upstream.masquerade_domain)
      return std::unexpected("internal: reality upstream missing masquerade_domain after validation");
    if (!upstream.reality_public_key)
      return std::unexpected("internal: reality upstream missing reality_public_key after validation");
    auto key = crypto::decode_hex(*upstream.reality_public_key);
    if (!key) return std::unexpected("reality_public_key hex decode: " + std::string(crypto::to_string(key.error())));
    if (key->size() != 32) return std::unexpected("reality_public_key hex decode: expected 32 bytes");
    s.server_name = *upstream.masquerade_domain;
    s.reality_public_key.emplace();
    std::copy(key->begin(), key->end(), s.reality_public_key->begin());
    s.reality_require_binding = upstream.reality_require_binding;
    s.certificate.check = tls::CertCheck::None;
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

std::expected<HostPort, std::string> split_server(const std::string& server) {
  HostPort out;
  std::string_view port_text;
  if (!server.empty() && server.front() == '[') {
    const auto close = server.find(']');
    if (close == std::string::npos) return std::unexpected("invalid server address `" + server + "`");
    out.host = server.substr(1, close - 1);
    if (close + 1 < server.size()) {
      if (server[close + 1] != ':') return std::unexpected("invalid server address `" + server + "`");
      port_text = std::string_view(server).substr(close + 2);
    }
  } else if (const auto colon = server.find(':');
             colon != std::string::npos && server.find(':', colon + 1) == std::string::npos) {
    out.host = server.substr(0, colon);
    port_text = std::string_view(server).substr(colon + 1);
  } else {
    out.host = server;
  }
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), out.port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || out.port == 0)
      return std::unexpected("invalid server port in `" + server + "`");
  }
  if (out.host.empty()) return std::unexpected("invalid server address `" + server + "`");
  return out;
}

}  // namespace vrax::probe
