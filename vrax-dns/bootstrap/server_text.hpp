// The `server` text of an upstream: a host, optionally ":port" (default 443).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrax::dns {

inline constexpr std::uint16_t default_server_port = 443;

struct ServerText {
  std::string host;
  std::uint16_t port = default_server_port;
};

// split_server_text trims the text and splits it at its last ':' when that
// colon is not the first character and the host before it has no other
// colon; otherwise the whole text is the host (so a bare IPv6 literal keeps
// port 443). A port must be decimal 0..65535, an optional '+' first;
// anything else, an empty port included, gives nullopt.
std::optional<ServerText> split_server_text(std::string_view text);

}  // namespace vrax::dns
