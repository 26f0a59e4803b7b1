// BackoffTable: per-/24 counters of connections that could not be
// classified, so that a scanner sweeping the proxy port from one network is
// refused for a while. Only non-loopback IPv4 peers are counted. Entries are
// never removed: there are at most 2^24 of them. Time is passed in.
// Safe from any thread; the lock is held for one lookup or update.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "vrax-core/socket_address.hpp"

namespace vrax::inbound {

class BackoffTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds window{60};
  static constexpr std::chrono::seconds block_for{60};
  static constexpr std::uint32_t block_at = 21;

  // limited_prefix: the /24 of a peer the table governs, or nothing.
  static std::optional<std::array<std::uint8_t, 3>> limited_prefix(const IpAddress& peer);

  bool is_blocked(const IpAddress& peer, Clock::time_point now);
  // record_error counts one classifying error; it returns the warning line
  // when this error engaged the block.
  std::optional<std::string> record_error(const IpAddress& peer, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point window_start;
    std::uint32_t error_count = 0;
    std::optional<Clock::time_point> blocked_until;
  };
  static std::uint32_t key(const std::array<std::uint8_t, 3>& prefix) {
    return (std::uint32_t{prefix[0]} << 16) | (std::uint32_t{prefix[1]} << 8) | prefix[2];
  }

  std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
};

}  // namespace vrax::inbound
