#include "vrax-routing/game/game_settings.hpp"

#include <algorithm>

#include "vrax-routing/game/domain_match.hpp"
#include "vrax-routing/game/game_lists.hpp"

namespace vrax::game {

GameSettings GameSettings::from_config(const config::ClientConfig& config) {
  GameSettings s;
  for (const auto& name : config.tanquil_process_names) s.process_names.push_back(ascii_lower(name));
  s.marathon_configured = std::any_of(s.process_names.begin(), s.process_names.end(),
                                      [](const std::string& name) { return is_marathon_executable(name); });
  s.realtime_enabled = config.native_udp_game_realtime_enabled;
  s.realtime_over_tunnel = config.game_realtime_udp_over_tunnel;
  s.block_udp_443_quic = config.block_udp_443_quic;
  return s;
}

bool is_marathon_executable(std::string_view process_name) {
  const auto lower = ascii_lower(process_name);
  const auto names = marathon_executables();
  return std::find(names.begin(), names.end(), lower) != names.end();
}

bool is_discord_process(std::string_view process_name) {
  const auto lower = ascii_lower(process_name);
  return lower.starts_with("discord") && lower.ends_with(".exe");
}

bool is_game_process(std::string_view process_name, const GameSettings& settings) {
  const auto lower = ascii_lower(process_name);
  return std::find(settings.process_names.begin(), settings.process_names.end(), lower) != settings.process_names.end();
}

}  // namespace vrax::game
