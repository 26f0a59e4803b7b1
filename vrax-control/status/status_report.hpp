// Building the status report. Pool and health state are read with
// non-blocking attempts through upstream_state_view, so a report never waits
// for the data path.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrax-config/client_config.hpp"
#include "vrax-control/protocol/response.hpp"

namespace vrax::control {

class UpstreamStateView {
 public:
  virtual ~UpstreamStateView() = default;
  // Pooled connections, 0 when the pool is absent or busy.
  virtual std::uint64_t try_warm_connections(std::string_view id) const = 0;
  // "circuit breaker open", "rtt N ms" or nothing (also when busy).
  virtual std::optional<std::string> try_last_error(std::string_view id) const = 0;
};

// The process-wide count of game UDP refused for want of the native path.
inline std::atomic<std::uint64_t> game_udp_refusals{0};

// rtt_text: the smoothed connect latency as shown, "rtt 13 ms" for 12.6.
std::string rtt_text(double latency_ms);

// active_upstream_id: the first 8 bytes of SHA-256 over the uuid text, in hex.
std::string active_upstream_id(std::string_view uuid_text);

struct StatusInputs {
  const config::ClientConfig* config = nullptr;
  bool active = true;
  std::string default_action;
  const UpstreamStateView* upstreams = nullptr;
  std::vector<std::pair<std::string_view, std::uint64_t>> transport_counters;
  std::uint64_t game_udp_refusals = 0;
};

StatusReport build_status_report(const StatusInputs& in);

}  // namespace vrax::control
