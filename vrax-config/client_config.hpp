// The configuration records, key by key as the TOML file names them. Loading
// (config_load) only maps and type-checks; config_validate lowers legacy keys
// and runs the cross-key checks. Plain values, immutable after start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vrax-core/socket_address.hpp"

namespace vrax::config {

enum class OversizedPolicy { Log, Drop };                     // "log", "drop"
enum class P2pFallbackPolicy { Balanced, LowPing, Privacy };  // "balanced", "low_ping", "privacy"

struct ActionConfig {
  std::string kind;  // validated by rule compilation, not here
  std::optional<std::string> upstream;
};

struct RuleConfig {
  std::vector<std::string> match_domain_exact;
  std::vector<std::string> match_domain_suffix;
  std::vector<std::string> match_cidr;
  std::vector<std::string> match_process_name;
  std::vector<std::string> match_geosite;
  std::vector<std::string> match_geoip;
  ActionConfig action;
};

struct RoutingConfig {
  ActionConfig default_action;
  std::vector<RuleConfig> rules;
  bool strict = false;
  std::vector<std::string> geosite_files;
  std::optional<std::string> geoip_db_path;
};

struct DnsConfig {
  std::string listen = "127.0.0.1:5353";  // parsed at start-up
  std::optional<std::string> upstream_direct;
  std::optional<std::string> upstream_proxy;
  std::uint64_t fake_ip_capacity = 65536;
  std::uint32_t fake_ip_ttl_secs = 30;
  bool fake_direct = false;
  bool split_direct_real_dns = false;
};

struct TunConfig {
  bool enabled = false;
  std::string interface_name = "Velmora";
  std::string address = "10.7.0.2/24";
  std::uint16_t mtu = 0;  // 0 is read as 1420 by the adapter
  std::vector<std::string> bypass_routes;
  std::vector<IpAddress> dns_servers{IpAddress{Ipv4{{127, 0, 0, 1}}}};
  bool split_direct = false;
};

struct UpstreamConfig {
  std::string id;
  std::string server;
  std::string sni;
  std::string uuid;
  bool verify_cert = false;
  std::string mode = "standard";
  std::optional<std::string> masquerade_domain;
  std::optional<std::string> reality_public_key;
  bool reality_require_binding = false;
  std::optional<std::string> trusted_cert_der_path;

  // Not read from the file: filled by the start-up address lookup.
  std::vector<SocketAddress> pinned_addresses;
};

struct ClientConfig {
  std::optional<SocketAddress> mixed_listen;
  std::optional<SocketAddress> socks5_listen;
  std::optional<SocketAddress> http_proxy_listen;
  std::optional<std::string> server;
  std::optional<std::string> sni;
  std::optional<std::string> uuid;
  std::optional<bool> verify_cert;
  std::optional<std::string> default_upstream;
  std::optional<std::string> fallback_upstream;
  std::vector<UpstreamConfig> upstreams;
  std::uint64_t zero_rtt_max = 1024;
  std::uint64_t pool_min_size = 1;
  std::uint64_t pool_max_size = 4;
  std::uint16_t pool_max_streams_per_conn = 8;
  std::uint64_t pool_idle_timeout_secs = 90;
  std::uint64_t session_rotation_secs = 0;
  bool block_udp_443_quic = false;
  bool native_udp_enabled = false;
  std::uint64_t native_udp_max_payload = 1200;
  OversizedPolicy native_udp_oversized_policy = OversizedPolicy::Log;
  P2pFallbackPolicy game_p2p_fallback_policy = P2pFallbackPolicy::Balanced;
  std::uint32_t game_p2p_no_reply_packets = 3;
  std::uint64_t game_p2p_no_reply_timeout_ms = 2500;
  std::uint64_t game_p2p_suppress_ttl_secs = 60;
  bool game_services_direct_by_default = true;
  bool tanquil_requires_explicit_opt_in = true;
  bool native_udp_game_realtime_enabled = false;
  bool game_realtime_udp_over_tunnel = false;
  std::vector<std::string> tanquil_process_names;
  bool gpu_offload_experimental = false;
  std::optional<RoutingConfig> routing;
  std::optional<DnsConfig> dns;
  std::optional<TunConfig> tun;

  // Effective values, set by config_validate.
  SocketAddress effective_mixed_listen{IpAddress{Ipv4{{127, 0, 0, 1}}}, 1080};
  std::string effective_default_upstream;
  // After start-up normalisation (0 is read as 1).
  std::chrono::milliseconds game_p2p_no_reply_timeout{2500};
  std::chrono::seconds game_p2p_suppress_ttl{60};
};

}  // namespace vrax::config
