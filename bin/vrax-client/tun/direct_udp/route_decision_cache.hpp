// RouteDecisionCache: the route decisions of one UDP flow, so that a busy
// flow asks the router (and writes its route line) once a minute per target
// rather than once per datagram. Bounded: a flow that talks to many peers
// forgets the decision that would expire soonest.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>

#include "vrax-core/target_address.hpp"
#include "vrax-routing/lib/route_decision.hpp"

namespace vrax::client::tun {

class RouteDecisionCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds lifetime{60};
  static constexpr std::size_t capacity = 256;

  // find: the decision for `target` computed less than a lifetime before `now`.
  std::optional<routing::RouteDecision> find(const TargetAddress& target, TimePoint now) const;
  // store keeps `decision` until now + lifetime. A new target in a full
  // cache first removes the expired entries, then the one expiring soonest.
  void store(const TargetAddress& target, routing::RouteDecision decision, TimePoint now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    routing::RouteDecision decision;
    TimePoint expires;
  };
  std::map<TargetAddress, Entry> entries_;
};

}  // namespace vrax::client::tun
