// GatewayDnsLookup: the names of direct connections in TUN mode, asked of the
// built-in public resolvers through the physical gateway. The system's
// resolver and the configured direct servers would be reached through the
// adapter; so each query runs under a lease on the resolver's host route,
// from a socket bound to the physical device. A/IPv4 only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bin/vrax-client/direct/direct_connect.hpp"
#include "bin/vrax-client/tun/host_route_leases.hpp"

namespace vrax::client::tun {

// builtin_gateway_resolvers: the deployment's two resolvers, in order.
std::vector<std::string> builtin_gateway_resolvers();

class GatewayDnsLookup final : public inbound::DirectNameLookup {
 public:
  // resolvers: "address:port" texts, asked in order; host_routes may be null
  // (no routes); an empty device leaves the sockets unbound.
  GatewayDnsLookup(std::vector<std::string> resolvers, std::string device,
                   std::shared_ptr<HostRouteLeaseTable> host_routes);

  // lookup: the first resolver's non-empty list of IPv4 addresses; a
  // resolver that fails or has none is followed by the next, and after the
  // last its error is the result ("no DNS answer" with no resolver at all).
  asio::awaitable<std::expected<std::vector<IpAddress>, std::string>> lookup(std::string name) override;

 private:
  std::vector<std::string> resolvers_;
  std::string device_;
  std::shared_ptr<HostRouteLeaseTable> host_routes_;
};

}  // namespace vrax::client::tun
