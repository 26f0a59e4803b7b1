#include "vrax-control/status/status_report.hpp"

#include <cmath>

#include "vrax-crypto/hash.hpp"
#include "vrax-crypto/hex.hpp"

namespace vrax::control {

std::string rtt_text(double latency_ms) { return "rtt " + std::to_string(std::llround(latency_ms)) + " ms"; }

std::string active_upstream_id(std::string_view uuid_text) {
  auto d = crypto::digest(crypto::HashAlg::Sha256, as_bytes(uuid_text));
  return crypto::encode_hex(ByteSpan(d).first(8));
}

StatusReport build_status_report(const StatusInputs& in) {
  const auto& cfg = *in.config;
  StatusReport s;
  s.active = in.active;
  s.mode = cfg.tun && cfg.tun->enabled ? "tun" : "proxy";
  s.default_action = in.default_action;
  for (const auto& u : cfg.upstreams) {
    s.upstreams.push_back(UpstreamStatus{u.id, u.server, in.upstreams->try_warm_connections(u.id),
                                         in.upstreams->try_last_error(u.id),
                                         u.mode == "reality" ? "reality" : "standard"});
    if (!s.active_upstream_id && u.id == cfg.effective_default_upstream)
      s.active_upstream_id = active_upstream_id(u.uuid);
  }
  s.transport_counters = in.transport_counters;
  if (in.game_udp_refusals != 0) s.tanquil_warning = std::string(tanquil_warning_text);
  return s;
}

}  // namespace vrax::control
