#include "bin/vrax-client/startup_report.hpp"

#include "bin/vrax-client/build_info.hpp"

namespace vrax::client {

namespace {

std::string_view to_text(bool v) { return v ? "true" : "false"; }

std::string_view to_text(config::OversizedPolicy p) { return p == config::OversizedPolicy::Drop ? "drop" : "log"; }

std::string_view to_text(config::P2pFallbackPolicy p) {
  switch (p) {
    case config::P2pFallbackPolicy::Balanced: return "balanced";
    case config::P2pFallbackPolicy::LowPing: return "low_ping";
    case config::P2pFallbackPolicy::Privacy: return "privacy";
  }
  return "balanced";
}

}  // namespace

std::string build_line() { return "vrax-client build_id=" + std::string(build_id); }

std::string summary_line(const config::ClientConfig& c) {
  std::string out = "vrax-client config: ";
  bool first = true;
  auto field = [&out, &first](std::string_view name, std::string_view value) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += '=';
    out += value;
  };
  field("native_udp_enabled", to_text(c.native_udp_enabled));
  field("native_udp_game_realtime_enabled", to_text(c.native_udp_game_realtime_enabled));
  field("game_realtime_udp_over_tunnel", to_text(c.game_realtime_udp_over_tunnel));
  field("game_services_direct_by_default", to_text(c.game_services_direct_by_default));
  field("tanquil_requires_explicit_opt_in", to_text(c.tanquil_requires_explicit_opt_in));
  field("game_policy_version", game_policy_version);
  field("native_udp_max_payload", std::to_string(c.native_udp_max_payload));
  field("native_udp_oversized_policy", to_text(c.native_udp_oversized_policy));
  field("game_p2p_fallback_policy", to_text(c.game_p2p_fallback_policy));
  field("game_p2p_no_reply_packets", std::to_string(c.game_p2p_no_reply_packets));
  field("game_p2p_no_reply_timeout_ms", std::to_string(c.game_p2p_no_reply_timeout.count()));
  field("game_p2p_suppress_ttl_secs", std::to_string(c.game_p2p_suppress_ttl.count()));
  field("block_udp_443_quic", to_text(c.block_udp_443_quic));
  field("gpu_offload_experimental", to_text(c.gpu_offload_experimental));
  field("tun_enabled", to_text(c.tun && c.tun->enabled));
  field("default_upstream", c.effective_default_upstream);
  return out;
}

}  // namespace vrax::client
