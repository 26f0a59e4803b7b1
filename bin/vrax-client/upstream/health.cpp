#include "bin/vrax-client/upstream/health.hpp"

#include "vrax-control/status/status_report.hpp"

namespace vrax::upstream {

void HealthRecord::record_success(double connect_ms) {
  failures_ = 0;
  open_until_.reset();
  latency_ms_ = latency_ms_ == 0 ? connect_ms : 0.1 * connect_ms + 0.9 * latency_ms_;
}

std::optional<std::string> HealthRecord::record_failure(TimePoint now, std::chrono::milliseconds window) {
  ++failures_;
  if (failures_ < breaker_threshold) return std::nullopt;
  open_until_ = now + window;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  return "upstream health: circuit breaker tripped after " + std::to_string(failures_) +
         " consecutive failures; retrying in " + std::to_string(seconds) + " s";
}

bool HealthRecord::is_degraded(TimePoint now) {
  if (!open_until_) return false;
  if (now < *open_until_) return true;
  open_until_.reset();
  failures_ = 0;
  return false;
}

std::optional<std::string> HealthRecord::last_error(TimePoint now) {
  if (is_degraded(now)) return "circuit breaker open";
  if (latency_ms_ != 0) return control::rtt_text(latency_ms_);
  return std::nullopt;
}

}  // namespace vrax::upstream
