// The queue of one upstream's pooled connections and its two rules: which
// entries are retired, and which entry takes the next stream. Callers hold
// the pool's lock around both.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "bin/vrax-client/upstream/tunnel.hpp"

namespace vrax::upstream {

struct PooledConnection {
  using TimePoint = std::chrono::steady_clock::time_point;
  TunnelPtr tunnel;
  TimePoint created_at;
  TimePoint last_used_at;
  std::optional<std::chrono::seconds> rotation_age;
};

// rotation_age: about three quarters of `rotation_secs`, spread by the
// sub-second fraction `fraction` (0 ≤ f < 1), never below 30 s; nothing when
// rotation is off (0).
std::optional<std::chrono::seconds> rotation_age(std::uint64_t rotation_secs, double fraction);

struct PoolLimits {
  std::uint32_t max_streams_per_conn = 8;
  std::chrono::seconds idle_timeout{90};
};

class PoolQueue {
 public:
  using TimePoint = PooledConnection::TimePoint;

  // prune drops stopped entries and those idle or older than allowed; an
  // entry exactly at a limit stays.
  void prune(TimePoint now, const PoolLimits& limits);
  // take_next moves the first entry with a free stream slot to the back,
  // marked used now, and returns its tunnel.
  TunnelPtr take_next(TimePoint now, const PoolLimits& limits);
  void push_back(PooledConnection entry) { entries_.push_back(std::move(entry)); }
  std::size_t size() const { return entries_.size(); }
  const std::deque<PooledConnection>& entries() const { return entries_; }

 private:
  std::deque<PooledConnection> entries_;
};

}  // namespace vrax::upstream
