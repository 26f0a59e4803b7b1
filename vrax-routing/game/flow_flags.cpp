#include "vrax-routing/game/flow_flags.hpp"

#include "vrax-routing/game/game_predicates.hpp"

namespace vrax::game {

FlowFlags flow_flags(const GameFlow& flow, const GameSettings& settings, bool game_p2p) {
  FlowFlags f;
  if (flow.process_name) {
    f.discord_process = is_discord_process(*flow.process_name);
    f.game_process = is_game_process(*flow.process_name, settings);
  }
  f.game_process = f.game_process || game_p2p;
  f.marathon_profile = marathon_profile(flow, settings);
  f.tanquil_opt_in = f.game_process || is_marathon_server(flow.target, flow.port, settings) ||
                     is_game_service_target(flow.target, flow.port);
  f.realtime_over_tunnel = settings.realtime_over_tunnel && (f.tanquil_opt_in || f.marathon_profile.has_value());
  return f;
}

}  // namespace vrax::game
