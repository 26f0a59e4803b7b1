// GamePolicyWriter: the game policy log of the UDP flows, shared by every
// flow task: it writes each game decision's line on standard error, once per
// app, target, decision and reason every 10 seconds.
#pragma once

#include <mutex>
#include <string_view>

#include "vrax-routing/game/game_policy_log.hpp"

namespace vrax::client::tun {

// Thread-safe.
class GamePolicyWriter {
 public:
  void write(std::string_view app, std::string_view target, game::GamePolicy policy, bool realtime_enabled);

 private:
  std::mutex mutex_;
  game::GamePolicyLog log_;
};

}  // namespace vrax::client::tun
