// Constants compiled into the client.
#pragma once

#include <string_view>

#include "vrax-routing/game/game_policy.hpp"

namespace vrax::client {

// Shared with the game policy lines, which carry both.
inline constexpr std::string_view build_id = game::build_id;
inline constexpr std::string_view game_policy_version = game::policy_version;
// Relative to the current directory.
inline constexpr std::string_view default_config_path = "deploy/vrax-client.toml";

}  // namespace vrax::client
