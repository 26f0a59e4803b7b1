// The process-wide transport counters: the one piece of global mutable state.
// Monotonic, never reset, reported by the control interface in this order; no
// decision reads them. Safe from any thread without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrax {

// Counter names the counters in report order. Many exist only so that the
// report keeps its fixed shape: nothing in this client increments them.
enum class Counter : std::size_t {
  reality_handshakes_ok,
  reality_handshakes_failed,
  reality_replays_rejected,
  pq_handshakes_ok,
  pq_handshakes_failed,
  ech_handshakes_ok,
  ech_fallbacks_to_reality,
  fastpath_triggered,
  fastpath_skipped_non_tls,
  shaping_reprofiles,
  quic_handshakes_ok,
  quic_handshakes_failed,
  rekey_events,
  cover_traffic_bytes,
  key_rotations,
  pmtu_blackholes_detected,
  pmtu_mss_clamp_applied,
  reconnect_attempts,
  reconnect_success,
  reconnect_failed,
  resume_attempts,
  resume_success,
  resume_failed,
  tun_udp_flows_opened,
  tun_udp_replies_sent,
  tun_udp_replies_dropped,
  tun_udp_ingress_dropped,
  data_bytes_sent,
  data_bytes_received,
};

inline constexpr std::size_t counter_count = 29;

// counter_names[i] is the report key of Counter(i).
extern const std::array<std::string_view, counter_count> counter_names;

inline std::string_view counter_name(Counter c) {
  return counter_names[static_cast<std::size_t>(c)];
}

// increment adds n (relaxed: the counters order nothing).
void increment(Counter c, std::uint64_t n = 1);

// snapshot reads the counters one after another; the values may come from
// slightly different moments.
std::array<std::uint64_t, counter_count> snapshot();

}  // namespace vrax
