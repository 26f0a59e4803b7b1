// Readers of `ip -4 route show` output: pure functions over the text, so the
// decisions they make are tested with tables of outputs.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/route_commands.hpp"

namespace vrax::platform {

// parse_default_route reads `ip -4 route show default`: the first line
// "default via X …" whose X is an IPv4 address other than 0.0.0.0 and
// outside 127.0.0.0/8, with the device after "dev" when the line has one.
std::optional<DefaultRoute> parse_default_route(std::string_view output);

// parse_stale_half_default_routes reads `ip -4 route show`: the 0.0.0.0/1 and
// 128.0.0.0/1 routes bound to `alias`, or whose gateway or source address is
// the TUN address; one entry per (CIDR, next hop), the first kept.
std::vector<InstalledRoute> parse_stale_half_default_routes(std::string_view output, Ipv4 tun_address,
                                                            std::string_view alias);

}  // namespace vrax::platform
