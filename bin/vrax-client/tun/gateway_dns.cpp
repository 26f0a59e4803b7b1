/*
 * Resolves a name to IPv4 addresses by asking a list of DNS servers one after another. Each query
 * runs under a lease on a host route to its server when a route table is given. A bad server
 * address, a failed route or a failed query moves the loop on to the next server, and the first
 * answer that holds an IPv4 address ends it.
 */
#include "bin/vrax-client/tun/gateway_dns.hpp"

#include <optional>

#include "vrax-dns/lookup/direct_lookup.hpp"
#include "vrax/deployment.hpp"

namespace vrax::client::tun {

namespace {

constexpr std::uint16_t qtype_a = 1;
constexpr std::chrono::milliseconds wait_per_resolver{2000};

}  // namespace

std::vector<std::string> builtin_gateway_resolvers() {
  return {deployment::gateway_dns.begin(), deployment::gateway_dns.end()};
}

GatewayDnsLookup::GatewayDnsLookup(std::vector<std::string> resolvers, std::string device,
                                   std::shared_ptr<HostRouteLeaseTable> host_routes)
    : resolvers_(std::move(resolvers)), device_(std::move(device)), host_routes_(std::move(host_routes)) {}

asio::awaitable<std::expected<std::vector<IpAddress>, std::string>> GatewayDnsLookup::lookup(std::string name) {
  // Keeps the latest failure only: a malformed first server followed by one whose answer holds no
  // IPv4 address yields "empty DNS answer".
  std::optional<std::string> last;
  for (const auto& text : resolvers_) {
    const auto server = parse_socket_address(text);
    if (!server || !server->ip.is_v4()) {
      last = "direct DNS server must be IPv4";
      continue;
    }
    std::optional<HostRouteLease> route;
    if (host_routes_) {
      auto lease = co_await host_routes_->acquire(server->ip.v4());
      if (!lease) {
        last = "DNS host route install failed: " + platform::to_string(lease.error());
        continue;
      }
      route.emplace(std::move(*lease));
    }
    // One server per call, so the query runs while that server's own route is leased.
    dns::DirectServerConfig one{{*server}, wait_per_resolver};
    auto answer = co_await dns::direct_lookup(std::move(one), name, qtype_a, device_);
    route.reset();  // the resolver's route is needed for this query only
    if (!answer) {
      last = answer.error().to_string();
      continue;
    }
    std::vector<IpAddress> addresses;
    for (const auto& ip : *answer) {
      if (ip.is_v4()) addresses.push_back(ip);
    }
    if (!addresses.empty()) co_return addresses;
    last = "empty DNS answer";
  }
  co_return std::unexpected(last.value_or("no DNS answer"));
}

}  // namespace vrax::client::tun
