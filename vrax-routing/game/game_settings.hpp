// The configuration values game classification reads, taken once from the
// configuration so that per-datagram checks do not lower-case names again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vrax-config/client_config.hpp"

namespace vrax::game {

struct GameSettings {
  std::vector<std::string> process_names;  // tanquil_process_names, lower case
  bool marathon_configured = false;        // a Marathon executable is among them
  bool realtime_enabled = false;           // native_udp_game_realtime_enabled
  bool realtime_over_tunnel = false;       // game_realtime_udp_over_tunnel
  bool block_udp_443_quic = false;

  static GameSettings from_config(const config::ClientConfig& config);
};

// is_marathon_executable: the name, in any letter case, is one of the game's
// executables.
bool is_marathon_executable(std::string_view process_name);
// is_discord_process: "discord*.exe" in any letter case.
bool is_discord_process(std::string_view process_name);
// is_game_process: the name is among tanquil_process_names (any letter case).
bool is_game_process(std::string_view process_name, const GameSettings& settings);

}  // namespace vrax::game
