// A map whose entries live until an expiry instant, behind its own mutex.
// Expired entries are swept out once the map grows past a mark that follows
// the number of live entries, so memory stays proportional to what is live.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vrax::routing {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class ExpiringCache {
 public:
  using Clock = std::chrono::steady_clock;

  // Below this size the map is never swept: a few stale entries cost less
  // than walking it on every insertion.
  static constexpr std::size_t min_sweep_size = 1024;

  // find: the value stored for `key` while its expiry is later than `now`.
  std::optional<Value> find(const Key& key, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expiry <= now) return std::nullopt;
    return it->second.value;
  }

  // insert stores `value` until `expiry`, replacing what `key` held.
  void insert(const Key& key, Value value, Clock::time_point expiry, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= sweep_at_) {
      std::erase_if(entries_, [&](const auto& entry) { return entry.second.expiry <= now; });
      sweep_at_ = std::max(min_sweep_size, 2 * entries_.size());
    }
    entries_.insert_or_assign(key, Entry{expiry, std::move(value)});
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    Clock::time_point expiry;
    Value value;
  };
  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, Hash> entries_;
  std::size_t sweep_at_ = min_sweep_size;
};

}  // namespace vrax::routing
