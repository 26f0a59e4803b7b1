// Constants compiled into the client.
#pragma once

#include <string_view>

namespace vrax::client {

inline constexpr std::string_view build_id = "2026-06-02-tanquil-reliable-udp-v35";
inline constexpr std::string_view game_policy_version = "tanquil_reliable_udp_proxy_v22";
// Relative to the current directory.
inline constexpr std::string_view default_config_path = "deploy/vrax-client.toml";

}  // namespace vrax::client
