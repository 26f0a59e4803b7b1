#include "bin/vrax-client/mixed_inbound/backoff_table.hpp"

#include <limits>

namespace vrax::inbound {

std::optional<std::array<std::uint8_t, 3>> BackoffTable::limited_prefix(const IpAddress& peer) {
  if (!peer.is_v4()) return std::nullopt;
  const auto& o = peer.v4().octets;
  if (o[0] == 127) return std::nullopt;
  return std::array<std::uint8_t, 3>{o[0], o[1], o[2]};
}

bool BackoffTable::is_blocked(const IpAddress& peer, Clock::time_point now) {
  const auto prefix = limited_prefix(peer);
  if (!prefix) return false;
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key(*prefix));
  return it != entries_.end() && it->second.blocked_until && now < *it->second.blocked_until;
}

std::optional<std::string> BackoffTable::record_error(const IpAddress& peer, Clock::time_point now) {
  const auto prefix = limited_prefix(peer);
  if (!prefix) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(key(*prefix), Entry{now, 0, std::nullopt});
  Entry& e = it->second;
  if (now - e.window_start > window) e = Entry{now, 0, std::nullopt};
  if (e.error_count < std::numeric_limits<std::uint32_t>::max()) ++e.error_count;
  if (e.error_count < block_at || e.blocked_until) return std::nullopt;
  e.blocked_until = now + block_for;
  return "warn: per-/24 mixed-inbound backoff engaged for " + std::to_string((*prefix)[0]) + "." +
         std::to_string((*prefix)[1]) + "." + std::to_string((*prefix)[2]) + ".0/24 (" + std::to_string(block_at - 1) +
         " classifying errors in " + std::to_string(window.count()) + " s window)";
}

}  // namespace vrax::inbound
