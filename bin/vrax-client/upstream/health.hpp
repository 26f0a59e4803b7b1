// One upstream's health: consecutive failures, the circuit breaker window
// and the smoothed connect latency. Plain data with the time passed in; the
// manager keeps each record behind its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vrax::upstream {

inline constexpr std::uint32_t breaker_threshold = 3;

class HealthRecord {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // record_success closes the breaker and folds the sample into the latency.
  void record_success(double connect_ms);
  // record_failure counts one failure; at the threshold or above it (re)opens
  // the window and returns the trip line to print.
  std::optional<std::string> record_failure(TimePoint now, std::chrono::milliseconds window);
  // is_degraded: the window is open. A window that has passed is cleared with
  // the failure count, so the next attempt goes to the upstream itself.
  bool is_degraded(TimePoint now);
  // last_error: "circuit breaker open", "rtt N ms" or nothing (expiry as above).
  std::optional<std::string> last_error(TimePoint now);

  std::uint32_t consecutive_failures() const { return failures_; }
  std::optional<TimePoint> open_until() const { return open_until_; }
  double connect_latency_ms() const { return latency_ms_; }

 private:
  std::uint32_t failures_ = 0;
  std::optional<TimePoint> open_until_;
  double latency_ms_ = 0;
};

}  // namespace vrax::upstream
