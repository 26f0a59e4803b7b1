// Control responses, written as compact JSON with keys in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vrax::control {

inline constexpr std::string_view mode_switch_refused =
    "runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode";
inline constexpr std::string_view tanquil_warning_text =
    "Tanquil UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.";

struct UpstreamStatus {
  std::string id;
  std::string server;
  std::uint64_t warm_connections = 0;
  std::optional<std::string> last_error;
  std::string tls_mode;  // "reality" or "standard"
};

struct StatusReport {
  bool active = true;
  std::string mode;  // "tun" or "proxy"
  std::string default_action;
  std::vector<UpstreamStatus> upstreams;
  std::optional<std::string> active_upstream_id;
  std::vector<std::pair<std::string_view, std::uint64_t>> transport_counters;
  std::optional<std::string> tanquil_warning;
};

struct PongResponse {};
struct OkResponse {};
struct ErrResponse {
  std::string message;
};

using Response = std::variant<PongResponse, OkResponse, ErrResponse, StatusReport>;

std::string to_json(const Response& response);

}  // namespace vrax::control
