// upstream_tls_settings: the handshake settings one upstream gets, from its
// configuration entry: mode, server name, certificate check, reality key.
#pragma once

#include <expected>
#include <string>

#include "vrax-cloak/tls/client_handshake.hpp"
#include "vrax-routing/config/client_config.hpp"

namespace vrax::probe {

std::expected<tls::HandshakeSettings, std::string> upstream_tls_settings(const config::UpstreamConfig& upstream);

struct HostPort {
  std::string host;
  std::uint16_t port = 443;
};
// split_server reads `server` as "host", "host:port", "[v6]" or "[v6]:port".
std::expected<HostPort, std::string> split_server(const std::string& server);

}  // namespace vrax::probe
