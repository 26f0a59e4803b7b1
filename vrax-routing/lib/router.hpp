// build_router: the start-up step that turns the configuration into the
// shared, immutable rule set: geosite files, then the GeoIP database, then
// compilation. Without a [routing] section the rules are empty and every
// connection tunnels through the default upstream.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "vrax-config/client_config.hpp"
#include "vrax-routing/lib/routing_error.hpp"
#include "vrax-routing/lib/rule_set.hpp"

namespace vrax::routing {

// routing_config_or_builtin returns [routing], or the built-in configuration.
config::RoutingConfig routing_config_or_builtin(const config::ClientConfig& config);

std::expected<std::shared_ptr<const RuleSet>, RoutingError> build_router(const config::ClientConfig& config);

// default_action_line is "vrax-client routing default action: {}".
std::string default_action_line(const RuleSet& rules);

}  // namespace vrax::routing
