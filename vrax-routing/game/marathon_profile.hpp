// The Marathon profile: the native UDP path for the game's servers, its
// PlayFab names, Valve relays and, as a fallback, any public UDP the game
// itself sends. Only when Marathon is configured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vrax-core/target_address.hpp"
#include "vrax-routing/game/game_policy.hpp"
#include "vrax-routing/game/game_settings.hpp"

namespace vrax::game {

struct GameFlow {
  TargetAddress target;
  std::uint16_t port = 0;
  std::optional<std::string> process_name;  // the local process, when known
};

// marathon_profile: the first matching rule's decision and reason, or
// nothing when Marathon is not configured or no rule matches.
std::optional<GamePolicy> marathon_profile(const GameFlow& flow, const GameSettings& settings);

}  // namespace vrax::game
