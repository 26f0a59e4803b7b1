// The client's route decision for one connection: evaluate the rules, check
// the chosen upstream's health without waiting, fall back when it is
// degraded, and report the choice on the route log.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vrax-config/client_config.hpp"
#include "vrax-core/target_address.hpp"
#include "vrax-routing/lib/route_log.hpp"
#include "vrax-routing/lib/route_query.hpp"
#include "vrax-routing/lib/rule_set.hpp"

namespace vrax::routing {

struct RouteDecision {
  enum class Kind { Direct, Block, Tunnel };
  Kind kind = Kind::Direct;
  std::string upstream;  // set for Tunnel
  friend bool operator==(const RouteDecision&, const RouteDecision&) = default;
};

enum class UpstreamHealth {
  NoPool,  // no pool for that id
  Busy,    // the health record was locked; counts as healthy
  Healthy,
  Degraded,  // the circuit breaker is open
};

// upstream_health_view is how the decision sees the upstream manager. An
// implementation must not wait for a lock, and clears an expired breaker
// window (with its failure count) as it reports the upstream healthy.
class UpstreamHealthView {
 public:
  virtual ~UpstreamHealthView() = default;
  virtual UpstreamHealth try_health(std::string_view upstream_id, std::chrono::steady_clock::time_point now) const = 0;
};

// healthy_upstreams reports every upstream healthy; it stands in until pools exist.
class HealthyUpstreams final : public UpstreamHealthView {
 public:
  UpstreamHealth try_health(std::string_view, std::chrono::steady_clock::time_point) const override {
    return UpstreamHealth::Healthy;
  }
};

// render_target writes "host:port", or "[v6]:port" for IPv6.
std::string render_target(const TargetAddress& target, std::uint16_t port);

struct DecisionOutcome {
  RouteDecision decision;
  std::vector<RouteLogLine> log_lines;  // in order, before the gate
};

// decide_route is the decision without output; decide writes its lines.
DecisionOutcome decide_route(const RuleSet& rules, const RouteQuery& query, const config::ClientConfig& config,
                             const UpstreamHealthView& health, std::chrono::steady_clock::time_point now);

RouteDecision decide(const RuleSet& rules, const RouteQuery& query, const config::ClientConfig& config,
                     const UpstreamHealthView& health,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace vrax::routing
