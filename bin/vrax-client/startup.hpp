// The start-up task: reads and checks the configuration, reports it, builds
// the shared state and starts every subsystem in a fixed order. It returns
// only when start-up fails or the mixed inbound stops accepting.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "bin/vrax-client/runtime.hpp"
#include "bin/vrax-client/startup_error.hpp"
#include "vrax-config/client_config.hpp"
#include "vrax-dns/pool/fake_ip_pool.hpp"
#include "vrax-dns/resolver/host_route_pinner.hpp"
#include "vrax-routing/lib/rule_set.hpp"

namespace vrax::upstream {
class UpstreamManager;
}

namespace vrax::client {

// SharedState: the handles start-up creates; each task keeps its own copy of
// the ones it needs. Subsystems add their handle here as they land.
struct SharedState {
  std::shared_ptr<const config::ClientConfig> config;
  // The compiled rules and default action; immutable.
  std::shared_ptr<const routing::RuleSet> router;
  // Pools, health records and stream opening for every upstream.
  std::shared_ptr<upstream::UpstreamManager> upstreams;
  // Switched by the control endpoint, read once per accepted connection.
  std::shared_ptr<std::atomic<bool>> active;
  // The resolver's fake-IP pool; without [dns] an empty pool that nothing fills.
  std::shared_ptr<dns::FakeIpPool> fake_ips;
  // The resolver's host routes for real answers; null without split-direct
  // real DNS or without a physical gateway.
  std::shared_ptr<dns::HostRoutePinner> pinned_routes;
};

using StartupResult = std::expected<void, StartupError>;

asio::awaitable<StartupResult> run_startup(Runtime& runtime, std::vector<std::string> args);

}  // namespace vrax::client
