#include "vrax-routing/game/game_policy_log.hpp"

namespace vrax::game {

std::string game_policy_line(std::string_view app, std::string_view target, GamePolicy policy, bool realtime_enabled) {
  std::string line = "game_policy app=";
  line += app.empty() ? std::string_view("unknown") : app;
  line += " target=";
  line += target;
  line += " decision=";
  line += to_text(policy.decision);
  line += " reason=";
  line += to_text(policy.reason);
  line += " policy_version=";
  line += policy_version;
  line += " build_id=";
  line += build_id;
  line += " native_udp_game_realtime_enabled=";
  line += realtime_enabled ? "true" : "false";
  return line;
}

std::optional<std::string> GamePolicyLog::admit(std::string_view app, std::string_view target, GamePolicy policy,
                                                bool realtime_enabled, Clock::time_point now) {
  prune(now);
  const std::string_view shown_app = app.empty() ? std::string_view("unknown") : app;
  std::string key;
  key.append(shown_app).append("|").append(target).append("|");
  key.append(to_text(policy.decision)).append("|").append(to_text(policy.reason));

  if (last_written_.contains(key)) return std::nullopt;
  if (last_written_.size() < max_remembered) {
    last_written_.insert(key);
    order_.emplace_back(now, std::move(key));
  }
  return game_policy_line(app, target, policy, realtime_enabled);
}

void GamePolicyLog::prune(Clock::time_point now) {
  // Keys sit in order_ in the order written, each once: the oldest go first.
  while (!order_.empty() && now - order_.front().first >= window) {
    last_written_.erase(order_.front().second);
    order_.pop_front();
  }
}

}  // namespace vrax::game
