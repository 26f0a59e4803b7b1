/*
 * Keeps one time per reason behind a mutex; a refused call leaves that time alone, so a steady
 * flood still gets a line each window.
 */
#include "bin/vrax-client/tun/flows/udp_drop_log.hpp"

#include "vrax-core/output.hpp"

namespace vrax::client::tun {

bool UdpDropLog::admit(std::string_view reason, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = last_written_.find(reason);
  if (found == last_written_.end()) {
    last_written_.emplace(std::string(reason), now);
    return true;
  }
  // After a line at 0 s, 9 s is refused and 10 s admitted.
  if (now - found->second < window) return false;
  found->second = now;
  return true;
}

void UdpDropLog::write(std::string_view reason, std::string_view message) {
  if (admit(reason, Clock::now())) write_stderr_line(message);
}

}  // namespace vrax::client::tun
