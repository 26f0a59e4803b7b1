#include "bin/vrax-client/upstream/pool_queue.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vrax::upstream {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// floor of a non-negative double, saturating into u64.
std::uint64_t floor_saturating(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(v));
}

}  // namespace

std::optional<std::chrono::seconds> rotation_age(std::uint64_t rotation_secs, double fraction) {
  if (rotation_secs == 0) return std::nullopt;
  const std::uint64_t jitter = floor_saturating(static_cast<double>(rotation_secs) * 0.5 * fraction);
  const std::uint64_t base = rotation_secs - rotation_secs / 4;
  const std::uint64_t age = std::max<std::uint64_t>(saturating_add(base, jitter), 30);
  // chrono seconds is signed; an age past its range never retires anything.
  const auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(age, max_secs)));
}

void PoolQueue::prune(TimePoint now, const PoolLimits& limits) {
  std::erase_if(entries_, [&](const PooledConnection& e) {
    const bool drop = !e.tunnel->alive() || now - e.last_used_at > limits.idle_timeout ||
                      (e.rotation_age && now - e.created_at > *e.rotation_age);
    if (drop) e.tunnel->released = true;
    return drop;
  });
}

TunnelPtr PoolQueue::take_next(TimePoint now, const PoolLimits& limits) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const PooledConnection& e) {
    return e.tunnel->alive() && e.tunnel->active_streams() < limits.max_streams_per_conn;
  });
  if (it == entries_.end()) return nullptr;
  PooledConnection entry = std::move(*it);
  entries_.erase(it);
  entry.last_used_at = now;
  entries_.push_back(std::move(entry));
  return entries_.back().tunnel;
}

}  // namespace vrax::upstream
