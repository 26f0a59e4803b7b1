// vrax-server's configuration: one small TOML file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "target_policy.hpp"
#include "vrax-cloak/frame/control_frame.hpp"
#include "vrax-crypto/uuid.hpp"
#include "vrax-crypto/x25519.hpp"

namespace vrax::server {

enum class ServerMode : std::uint8_t { Standard, Reality };

// Faults make the server misbehave in one chosen way, for the client's tests.
struct Faults {
  bool refuse = false;                     // bound but not listening
  bool silent_after_client_hello = false;  // read the ClientHello, answer nothing
  bool close_after_auth = false;
  bool silent_after_auth = false;
  bool ping_before_caps = false;
  bool bad_caps_version = false;
  bool reset_every_open = false;
  bool pad_records = false;  // padding on every cloak record we send
  bool send_session_ticket = false;
  bool hello_retry = false;           // reality mode: a HelloRetryRequest before the ServerHello
  bool silent_udp_associate = false;  // hold a UdpAssociate stream open without UdpAssocReady
};

struct ServerConfig {
  std::string listen = "127.0.0.1:4433";
  ServerMode mode = ServerMode::Standard;
  std::string certificate_path;  // standard: PEM chain
  std::string private_key_path;  // standard: PEM key
  std::optional<crypto::X25519Key> reality_private_key;
  std::vector<crypto::Uuid> users;
  std::uint64_t time_window_secs = 120;
  frame::Caps caps{0, 0x2f, 64, 0x40000, 1};
  std::uint32_t max_streams = 256;
  TargetPolicy allow_targets = TargetPolicy::Public;
  // Connections still in their TLS handshake or before their authentication
  // record: in all, and from one source (an IPv4 address or an IPv6 /64).
  std::size_t max_unauthenticated = 1024;
  std::size_t max_unauthenticated_per_source = 32;
  Faults faults;
};

// load_server_config: unknown keys and bad values are errors with the key named.
std::expected<ServerConfig, std::string> load_server_config(const std::string& path);
std::expected<ServerConfig, std::string> parse_server_config(std::string_view text);

}  // namespace vrax::server
