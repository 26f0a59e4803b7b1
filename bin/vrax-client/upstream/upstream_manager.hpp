// The upstream manager: one pool of tunnel connections per upstream, the
// health record and circuit breaker of each, and the only way the inbound
// paths open tunnel streams. Safe for use from any thread; locks are held
// only for short queue and record edits, never across I/O.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bin/vrax-client/upstream/establisher.hpp"
#include "bin/vrax-client/upstream/upstream_error.hpp"
#include "vrax-cloak/mux/mux.hpp"
#include "vrax-config/client_config.hpp"
#include "vrax-control/status/status_report.hpp"
#include "vrax-core/bytes.hpp"
#include "vrax-routing/lib/route_decision.hpp"

namespace vrax::upstream {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// UpstreamTimings: every duration the manager waits for. The defaults are the
// program's; tests shrink the long ones.
struct UpstreamTimings {
  milliseconds attempt_stagger{350};       // between the starts of raced attempts
  milliseconds establish_deadline{8'000};  // all races of one establishment
  milliseconds acquire_retry{750};         // × failures, between establishments
  milliseconds pool_full_wait{20};         // poll step while every slot is taken
  milliseconds pool_full_limit{10'000};    // then the acquisition gives up
  milliseconds open_retry_step{15};        // × attempt, between stream opens
  milliseconds heartbeat_interval{10'000};
  milliseconds pong_deadline{20'000};
  milliseconds warm_up_bound{8'000};  // per upstream
  milliseconds breaker_window{30'000};
  milliseconds first_reply_short{250};
  milliseconds first_reply_long{10'000};
};

// Where lines go. Defaults: standard output, standard error, the route log.
struct UpstreamOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<void(std::string_view)> warn;  // "warn: " lines of the fallback
};

struct UpstreamManagerOptions {
  UpstreamTimings timings{};
  UpstreamOutput output{};
  std::function<Clock::time_point()> now;  // default: the steady clock
};

// OpenedStream: a stream and the upstream that actually carries it.
struct OpenedStream {
  mux::Stream stream;
  std::string upstream_id;
  // The connection's negotiated capabilities promise a confirmed connect:
  // wait long for the first reply.
  bool connect_confirmation = false;
};

using OpenResult = std::expected<OpenedStream, UpstreamError>;

// FirstReply: the stream's first item, or nothing when none came in time.
using FirstReply = std::optional<mux::StreamRead>;

struct WarmUpReport {
  std::uint64_t connections = 0;
  std::uint64_t upstreams = 0;
};

namespace detail {
struct ManagerState;
}

class UpstreamManager final : public control::UpstreamStateView, public routing::UpstreamHealthView {
 public:
  // One pool per upstream of config.upstreams; the configuration is copied.
  static std::shared_ptr<UpstreamManager> create(asio::any_io_executor executor, const config::ClientConfig& config,
                                                 std::shared_ptr<Establisher> establisher,
                                                 std::shared_ptr<AddressResolver> resolver,
                                                 UpstreamManagerOptions options = {});
  ~UpstreamManager() override;

  // open_stream opens a stream on a pooled connection (the fallback upstream
  // when the breaker says so). `request` is an encoded OpenRequest; the call
  // returns once OPEN is queued. Error texts start with `context`.
  asio::awaitable<OpenResult> open_stream(std::string context, std::string upstream_id, Bytes request);
  // open_dedicated_stream: the same on a new connection of its own.
  asio::awaitable<OpenResult> open_dedicated_stream(std::string context, std::string upstream_id, Bytes request);
  // await_first_reply reads the first item, waiting long or short.
  asio::awaitable<FirstReply> await_first_reply(mux::Stream& stream, bool long_wait);

  // warm_up establishes pool_min_size connections per upstream and prints
  // its lines; it never fails.
  asio::awaitable<WarmUpReport> warm_up();
  // start_warm_up runs warm_up detached.
  void start_warm_up();

  // Health. HTTP CONNECT records its own failures.
  void record_success(std::string_view upstream_id, double connect_ms);
  void record_failure(std::string_view upstream_id);
  // is_degraded waits for the record's lock; an expired window is cleared.
  bool is_degraded(std::string_view upstream_id);
  // usable_fallback: the configured fallback when it is a known upstream
  // other than `primary`.
  std::optional<std::string> usable_fallback(std::string_view primary) const;
  bool has_pool(std::string_view upstream_id) const;

  // Non-blocking reads for the control status and the route decision.
  std::uint64_t try_warm_connections(std::string_view id) const override;
  std::optional<std::string> try_last_error(std::string_view id) const override;
  routing::UpstreamHealth try_health(std::string_view upstream_id, Clock::time_point now) const override;

  const UpstreamTimings& timings() const;

  UpstreamManager(const UpstreamManager&) = delete;
  UpstreamManager& operator=(const UpstreamManager&) = delete;

 private:
  explicit UpstreamManager(std::shared_ptr<detail::ManagerState> state);
  std::shared_ptr<detail::ManagerState> state_;
};

}  // namespace vrax::upstream
