/*
 * Asks the shared log under the mutex whether a line is due, then writes it after unlocking, so
 * slow output does not keep other flows waiting for the lock.
 */
#include "bin/vrax-client/tun/flows/game_policy_writer.hpp"

#include "vrax-core/output.hpp"

namespace vrax::client::tun {

void GamePolicyWriter::write(std::string_view app, std::string_view target, game::GamePolicy policy,
                             bool realtime_enabled) {
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex_);
    line = log_.admit(app, target, policy, realtime_enabled, game::GamePolicyLog::Clock::now());
  }
  if (line) write_stderr_line(*line);
}

}  // namespace vrax::client::tun
