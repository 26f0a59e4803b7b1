#include "vrax-core/counters.hpp"

#include <atomic>

namespace vrax {
namespace {

constinit std::array<std::atomic<std::uint64_t>, counter_count> counters{};

static_assert(static_cast<std::size_t>(Counter::DataBytesReceived) + 1 == counter_count);

}  // namespace

const std::array<std::string_view, counter_count> counter_names{
    "reality_handshakes_ok",
    "reality_handshakes_failed",
    "reality_replays_rejected",
    "pq_handshakes_ok",
    "pq_handshakes_failed",
    "ech_handshakes_ok",
    "ech_fallbacks_to_reality",
    "fastpath_triggered",
    "fastpath_skipped_non_tls",
    "shaping_reprofiles",
    "quic_handshakes_ok",
    "quic_handshakes_failed",
    "rekey_events",
    "cover_traffic_bytes",
    "key_rotations",
    "pmtu_blackholes_detected",
    "pmtu_mss_clamp_applied",
    "reconnect_attempts",
    "reconnect_success",
    "reconnect_failed",
    "resume_attempts",
    "resume_success",
    "resume_failed",
    "tun_udp_flows_opened",
    "tun_udp_replies_sent",
    "tun_udp_replies_dropped",
    "tun_udp_ingress_dropped",
    "data_bytes_sent",
    "data_bytes_received",
};

void increment(Counter c, std::uint64_t n) {
  counters[static_cast<std::size_t>(c)].fetch_add(n, std::memory_order_relaxed);
}

std::array<std::uint64_t, counter_count> snapshot() {
  std::array<std::uint64_t, counter_count> out{};
  for (std::size_t i = 0; i < counter_count; ++i) out[i] = counters[i].load(std::memory_order_relaxed);
  return out;
}

}  // namespace vrax
