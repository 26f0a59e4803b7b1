// System route commands. On Linux they run `ip …` and `resolvectl …` as
// argument vectors (no shell) through the command runner; each call blocks
// until the command ends, so callers run them on the blocking pool, never on
// the event loop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.hpp"
#include "vrax-core/socket_address.hpp"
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

// One installed IPv4 route as its removal needs it: a gateway route has the
// gateway as next hop, a route bound to the adapter has "0.0.0.0" and the
// interface alias.
struct InstalledRoute {
  std::string cidr;
  std::string next_hop;
  std::optional<std::string> interface_alias;
  bool bound_to_adapter() const { return next_hop == "0.0.0.0" && interface_alias.has_value(); }
  friend bool operator==(const InstalledRoute&, const InstalledRoute&) = default;
};

// The machine's default route through the physical network.
struct DefaultRoute {
  Ipv4 gateway;
  std::string device;  // empty when the route names none
  friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

// CIDR text as the configuration writes it: the network before the first '/'
// is passed on unchanged; the prefix length is a decimal 0 to 32.
struct Cidr {
  std::string network;
  std::uint8_t prefix_len = 0;
};
// parse_cidr fails with an Io error: "CIDR `{}` is missing `/prefix`", "CIDR
// `{}` has invalid prefix length {} (max 32)" or "CIDR `{}` has invalid prefix length".
std::expected<Cidr, CommandError> parse_cidr(std::string_view text);

// What setting the adapter's DNS servers came to.
enum class DnsSetting {
  Applied,
  NoResolverTool,  // the system has no tool for per-interface DNS servers; nothing was changed
};

class RouteCommands {
 public:
  virtual ~RouteCommands() = default;
  // add_gateway_route installs `route` with metric 1, replacing a route to
  // the same network left behind by an earlier run. The error is the
  // command's own message.
  virtual std::expected<void, std::string> add_gateway_route(const GatewayRoute& route) = 0;
};

// The commands of TUN mode. Routes are added with replace semantics, so a
// route left by a killed process never makes setup fail.
class TunRouteCommands : public RouteCommands {
 public:
  virtual std::expected<void, CommandError> replace_gateway_route(std::string_view cidr, Ipv4 gateway) = 0;
  virtual std::expected<void, CommandError> delete_gateway_route(std::string_view cidr, std::string_view gateway) = 0;
  virtual std::expected<void, CommandError> replace_adapter_route(std::string_view cidr, std::string_view alias) = 0;
  virtual std::expected<void, CommandError> delete_adapter_route(std::string_view cidr, std::string_view alias) = 0;
  // set_adapter_address gives the adapter its address and brings it up.
  virtual std::expected<void, CommandError> set_adapter_address(std::string_view alias, Ipv4 address,
                                                                std::uint8_t prefix_len) = 0;
  // set_dns_servers applies the first two servers to the adapter.
  virtual std::expected<DnsSetting, CommandError> set_dns_servers(std::string_view alias,
                                                                  std::span<const IpAddress> servers) = 0;
  // The IPv6 half-default blackholes that keep IPv6 from leaving around the tunnel.
  virtual std::expected<void, CommandError> add_ipv6_blackhole(std::string_view prefix) = 0;
  virtual std::expected<void, CommandError> delete_ipv6_blackhole(std::string_view prefix) = 0;
  // discover_default_route: absent when there is none or the command failed.
  virtual std::optional<DefaultRoute> discover_default_route() = 0;
  // stale_half_default_routes: the half-default routes that an earlier run
  // for this adapter left behind.
  virtual std::vector<InstalledRoute> stale_half_default_routes(Ipv4 tun_address, std::string_view alias) = 0;
};

std::shared_ptr<TunRouteCommands> system_route_commands();
// route_commands_with_runner: the same commands through another runner.
std::shared_ptr<TunRouteCommands> route_commands_with_runner(CommandRunner runner);

}  // namespace vrax::platform
