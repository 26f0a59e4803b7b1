#include "vrax-routing/lib/action.hpp"

#include <algorithm>

namespace vrax::routing {

std::string Action::display() const {
  switch (kind) {
    case Kind::Direct: return "direct";
    case Kind::Block: return "block";
    case Kind::Proxy: return "proxy(" + upstream + ")";
    case Kind::Chain: return "chain(" + upstream + ")";
  }
  return "direct";
}

std::expected<Action, RoutingError> validate_action(const config::ActionConfig& config,
                                                    const std::vector<std::string>& upstream_ids) {
  using K = RoutingError::Kind;
  if (config.kind == "direct" || config.kind == "block") {
    if (config.upstream) return std::unexpected(RoutingError{K::UpstreamNotAllowed, {}, {}, 0});
    return Action{config.kind == "direct" ? Action::Kind::Direct : Action::Kind::Block, {}};
  }
  if (config.kind == "proxy" || config.kind == "chain") {
    if (!config.upstream) return std::unexpected(RoutingError{K::MissingUpstream, {}, {}, 0});
    if (std::find(upstream_ids.begin(), upstream_ids.end(), *config.upstream) == upstream_ids.end())
      return std::unexpected(RoutingError{K::UnknownUpstream, *config.upstream, {}, 0});
    return Action{config.kind == "proxy" ? Action::Kind::Proxy : Action::Kind::Chain, *config.upstream};
  }
  return std::unexpected(RoutingError{K::UnknownActionKind, config.kind, {}, 0});
}

}  // namespace vrax::routing
