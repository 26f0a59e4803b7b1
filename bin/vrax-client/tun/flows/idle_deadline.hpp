// When a UDP flow falls idle: every datagram, either way, pushes the deadline
// forward, and the flow ends once it passes untouched.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>

namespace vrax::client::tun {

// IdleDeadline is atomic, so the branches of a flow may touch it from any
// thread.
class IdleDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IdleDeadline(Clock::duration timeout) : timeout_(timeout) { touch(); }
  void touch() { at_.store((Clock::now() + timeout_).time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point at() const { return Clock::time_point(Clock::duration(at_.load(std::memory_order_relaxed))); }

 private:
  const Clock::duration timeout_;
  std::atomic<Clock::rep> at_{};
};

// until_idle completes once the deadline has passed without being pushed
// forward meanwhile, or when cancelled by a race.
asio::awaitable<void> until_idle(const IdleDeadline& idle);

}  // namespace vrax::client::tun
