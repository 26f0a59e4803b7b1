// What establishing a connection needs to know about one upstream, taken
// from its configuration entry once.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "vrax-cloak/tls/client_handshake.hpp"
#include "vrax-config/client_config.hpp"

namespace vrax::transport {

enum class UpstreamMode : std::uint8_t { Standard, Reality };

struct UpstreamSettings {
  std::string id;
  UpstreamMode mode = UpstreamMode::Standard;
  std::string server_name;  // sni, or the masquerade domain in reality mode
  tls::CertPolicy certificate{tls::CertCheck::None, {}};
  std::optional<crypto::X25519Key> reality_public_key;
  bool reality_require_binding = false;
  // Kept as written: a bad value fails each establishment, not the start-up.
  std::string uuid;

  tls::HandshakeSettings handshake() const;
};

// upstream_settings reads the trusted certificate file when one is named.
std::expected<UpstreamSettings, std::string> upstream_settings(const config::UpstreamConfig& upstream);

}  // namespace vrax::transport
