// Action: what a rule (or the default) does with a match. Proxy and Chain
// both mean "tunnel through that upstream"; only their display differs.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vrax-config/client_config.hpp"
#include "vrax-routing/lib/routing_error.hpp"

namespace vrax::routing {

struct Action {
  enum class Kind { Direct, Proxy, Chain, Block };
  Kind kind = Kind::Direct;
  std::string upstream;  // set for Proxy and Chain

  // display renders "direct", "block", "proxy(id)" or "chain(id)".
  std::string display() const;
  friend bool operator==(const Action&, const Action&) = default;
};

// validate_action checks an action's kind (case-sensitive) and its upstream
// against the configured upstream ids.
std::expected<Action, RoutingError> validate_action(const config::ActionConfig& config,
                                                    const std::vector<std::string>& upstream_ids);

}  // namespace vrax::routing
