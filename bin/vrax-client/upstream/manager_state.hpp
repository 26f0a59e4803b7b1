// The manager's shared state and the establishment steps that work on it.
// Internal to the upstream library.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/vrax-client/upstream/establisher.hpp"
#include "bin/vrax-client/upstream/health.hpp"
#include "bin/vrax-client/upstream/pool_queue.hpp"
#include "bin/vrax-client/upstream/tunnel.hpp"
#include "bin/vrax-client/upstream/upstream_error.hpp"
#include "bin/vrax-client/upstream/upstream_manager.hpp"

namespace vrax::upstream::detail {

struct Pool {
  explicit Pool(config::UpstreamConfig u) : upstream(std::move(u)) {}
  const config::UpstreamConfig upstream;
  mutable std::mutex queue_mutex;
  PoolQueue queue;
  mutable std::mutex health_mutex;
  HealthRecord health;
};

struct ManagerState {
  asio::any_io_executor executor;
  std::shared_ptr<Establisher> establisher;
  std::shared_ptr<AddressResolver> resolver;
  UpstreamTimings timings;
  UpstreamOutput output;
  std::function<Clock::time_point()> now;

  PoolLimits limits;
  std::uint64_t pool_min_size = 1;
  std::uint64_t pool_max_size = 4;
  std::uint64_t rotation_secs = 0;
  std::optional<std::string> fallback_upstream;

  // Built once; never changes while running.
  std::map<std::string, std::unique_ptr<Pool>, std::less<>> pools;

  Pool* find(std::string_view id) const {
    auto it = pools.find(id);
    return it == pools.end() ? nullptr : it->second.get();
  }
};

using EstablishResult = std::expected<TunnelPtr, PoolError>;

// establish makes one ready connection for `pool` (candidate addresses, the
// races, the capability exchange), counts it and starts its heartbeat. Must
// run on a strand of its own.
asio::awaitable<EstablishResult> establish(std::shared_ptr<ManagerState> state, Pool& pool);

// establish_on_strand runs establish on a new strand and waits for it.
asio::awaitable<EstablishResult> establish_on_strand(std::shared_ptr<ManagerState> state, Pool& pool);

// start_heartbeat runs the connection's heartbeat detached.
void start_heartbeat(std::shared_ptr<ManagerState> state, TunnelPtr tunnel);

}  // namespace vrax::upstream::detail
