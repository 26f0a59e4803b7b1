/*
 * Keeps decisions in one map keyed by target and judges expiry by the time the caller passes in.
 * Lookups leave expired entries in place; they go when their target is stored again or when a new
 * target meets a full map.
 */
#include "bin/vrax-client/tun/direct_udp/route_decision_cache.hpp"

#include <algorithm>
#include <utility>

namespace vrax::client::tun {

std::optional<routing::RouteDecision> RouteDecisionCache::find(const TargetAddress& target, TimePoint now) const {
  const auto found = entries_.find(target);
  // An entry stored at second 0 is found at second 59 and missed at exactly 60.
  if (found == entries_.end() || found->second.expires <= now) return std::nullopt;
  return found->second.decision;
}

void RouteDecisionCache::store(const TargetAddress& target, routing::RouteDecision decision, TimePoint now) {
  // Storing a known target again does not grow the map, so it evicts nothing.
  if (!entries_.contains(target) && entries_.size() >= capacity) {
    std::erase_if(entries_, [&](const auto& item) { return item.second.expires <= now; });
    if (entries_.size() >= capacity) {
      const auto soonest = std::ranges::min_element(
          entries_, [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
      entries_.erase(soonest);
    }
  }
  entries_.insert_or_assign(target, Entry{std::move(decision), now + lifetime});
}

}  // namespace vrax::client::tun
