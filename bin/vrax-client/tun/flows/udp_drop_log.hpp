// The rate-limited drop log of TUN mode's UDP paths: one line per reason
// every 10 seconds however many datagrams are dropped for it, so that a flood
// costs no more than one write. The reasons are a fixed set, so the table of
// last writes never grows beyond it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vrax::client::tun {

namespace drop_reason {
inline constexpr std::string_view flow_queue_full = "tun_udp_flow_queue_full";
inline constexpr std::string_view generic_udp443 = "generic_udp443_drop";
inline constexpr std::string_view never_tunnel = "never_tunnel_udp_drop";
inline constexpr std::string_view direct_udp = "direct_udp_drop";
inline constexpr std::string_view direct_unknown_reply_peer = "direct_udp_unknown_reply_peer";
}  // namespace drop_reason

// generic_udp443_drop_line: the message of drop_reason::generic_udp443.
inline constexpr std::string_view generic_udp443_drop_line =
    "tun-udp: drop generic UDP/443 in stable mode; app should fall back to TCP HTTPS";

// Thread-safe: every flow task of the process shares one.
class UdpDropLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto window = std::chrono::seconds(10);

  // admit: true when nothing was written under `reason` in the 10 seconds
  // before `now`; the caller then writes its line, and `now` is remembered.
  bool admit(std::string_view reason, Clock::time_point now);
  // write writes `message` as one line on standard error when admitted now.
  void write(std::string_view reason, std::string_view message);

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> last_written_;
};

}  // namespace vrax::client::tun
