// The game policy line and its de-duplication: one line per app, target,
// decision and reason every 10 seconds. Sans-I/O: the caller passes the time
// and writes the returned line. Not thread-safe; callers share one behind a
// mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "vrax-routing/game/game_policy.hpp"

namespace vrax::game {

// game_policy_line: "game_policy app=… target=… …"; an empty app is "unknown".
std::string game_policy_line(std::string_view app, std::string_view target, GamePolicy policy, bool realtime_enabled);

class GamePolicyLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto window = std::chrono::seconds(10);
  // A flood of distinct targets within one window must not grow memory
  // without limit: past this many keys, lines print without being remembered.
  static constexpr std::size_t max_remembered = 16384;

  // admit returns the line to write, or nothing when the same line was
  // written less than 10 seconds before `now`.
  std::optional<std::string> admit(std::string_view app, std::string_view target, GamePolicy policy,
                                   bool realtime_enabled, Clock::time_point now);

  std::size_t remembered() const { return last_written_.size(); }

 private:
  void prune(Clock::time_point now);

  std::unordered_set<std::string> last_written_;
  // The same keys in the order written, to prune the oldest first.
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};

}  // namespace vrax::game
