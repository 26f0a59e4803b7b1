// The per-flow game flags the UDP flow manager decides paths with.
#pragma once

#include <optional>

#include "vrax-routing/game/game_policy.hpp"
#include "vrax-routing/game/game_settings.hpp"
#include "vrax-routing/game/marathon_profile.hpp"

namespace vrax::game {

struct FlowFlags {
  bool discord_process = false;
  bool game_process = false;
  std::optional<GamePolicy> marathon_profile;
  bool tanquil_opt_in = false;
  bool realtime_over_tunnel = false;
};

// flow_flags: `game_p2p` is the P2P dispatcher's verdict on the flow, which
// makes it a game flow whatever its process.
FlowFlags flow_flags(const GameFlow& flow, const GameSettings& settings, bool game_p2p);

}  // namespace vrax::game
