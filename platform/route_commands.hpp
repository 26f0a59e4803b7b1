// System route commands. On Linux they run `ip route …` as an argument
// vector (no shell); each call blocks until the command ends, so callers run
// them on the blocking pool, never on the event loop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "vrax-core/target_address.hpp"

namespace vrax::platform {

// GatewayRoute: a route to network/prefix_len through an IPv4 gateway, as
// installed (the record a later removal needs).
struct GatewayRoute {
  Ipv4 network;
  std::uint8_t prefix_len = 32;
  Ipv4 gateway;
  friend bool operator==(const GatewayRoute&, const GatewayRoute&) = default;
};

class RouteCommands {
 public:
  virtual ~RouteCommands() = default;
  // add_gateway_route installs `route` with metric 1, replacing a route to
  // the same network left behind by an earlier run. The error is the
  // command's own message.
  virtual std::expected<void, std::string> add_gateway_route(const GatewayRoute& route) = 0;
};

std::shared_ptr<RouteCommands> system_route_commands();

}  // namespace vrax::platform
