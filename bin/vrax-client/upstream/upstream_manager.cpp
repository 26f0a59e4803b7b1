#include "bin/vrax-client/upstream/upstream_manager.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "bin/vrax-client/upstream/manager_state.hpp"
#include "bin/vrax-client/upstream/task_group.hpp"
#include "vrax-core/output.hpp"
#include "vrax-routing/lib/route_log.hpp"

namespace vrax::upstream {

using detail::ManagerState;
using detail::Pool;

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int open_stream_attempts = 4;
constexpr int establishments_per_acquisition = 2;
// A value this large already means "never"; it keeps time arithmetic in range.
constexpr std::uint64_t max_timeout_secs = 100ull * 365 * 24 * 3600;

asio::awaitable<void> sleep_for(milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(nothrow);
}

std::string ms_text(milliseconds d) { return std::to_string(d.count()); }
std::string secs_text(milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void fill_defaults(UpstreamManagerOptions& o) {
  if (!o.output.out) o.output.out = [](std::string_view l) { write_stdout_line(l); };
  if (!o.output.err) o.output.err = [](std::string_view l) { write_stderr_line(l); };
  if (!o.output.warn) o.output.warn = [](std::string_view l) { routing::route_log_warning(l); };
  if (!o.now) o.now = [] { return Clock::now(); };
}

PooledConnection pooled_entry(TunnelPtr tunnel, Clock::time_point ready_at, std::uint64_t rotation_secs) {
  // The sub-second part of a moment right after readiness spreads rotation.
  const auto since = Clock::now() - Clock::time_point{};
  const double fraction =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000) / 1e9;
  return PooledConnection{std::move(tunnel), ready_at, ready_at, rotation_age(rotation_secs, fraction)};
}

using AcquireResult = std::expected<TunnelPtr, PoolError>;
using OneOpenResult = std::expected<OpenedStream, OpenError>;

std::string upstream_prefix(std::string_view id) { return "upstream `" + std::string(id) + "`: "; }

void note_success(Pool& pool, double connect_ms) {
  std::lock_guard lock(pool.health_mutex);
  pool.health.record_success(connect_ms);
}

void note_failure(ManagerState& s, Pool& pool) {
  std::optional<std::string> line;
  {
    std::lock_guard lock(pool.health_mutex);
    line = pool.health.record_failure(s.now(), s.timings.breaker_window);
  }
  if (line) s.output.err(*line);
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// acquire: a pooled connection with a free stream slot, establishing one
// when the pool has room.
asio::awaitable<AcquireResult> acquire(std::shared_ptr<ManagerState> s, Pool& pool) {
  int failures = 0;
  const auto full_since = Clock::now();
  for (;;) {
    std::size_t queued = 0;
    {
      std::lock_guard lock(pool.queue_mutex);
      const auto now = s->now();
      pool.queue.prune(now, s->limits);
      if (auto tunnel = pool.queue.take_next(now, s->limits)) co_return tunnel;
      queued = pool.queue.size();
    }
    if (queued >= s->pool_max_size) {
      if (Clock::now() - full_since >= s->timings.pool_full_limit) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(s->timings.pool_full_limit).count();
        co_return std::unexpected(PoolError{PoolError::Kind::PoolFull, pool.upstream.id, {}, secs});
      }
      co_await sleep_for(s->timings.pool_full_wait);
      continue;
    }
    const auto started = Clock::now();
    auto made = co_await detail::establish_on_strand(s, pool);
    if (made) {
      note_success(pool, elapsed_ms(started));
      std::lock_guard lock(pool.queue_mutex);
      pool.queue.push_back(pooled_entry(*made, s->now(), s->rotation_secs));
      co_return *made;
    }
    note_failure(*s, pool);
    if (++failures >= establishments_per_acquisition) co_return std::unexpected(std::move(made.error()));
    s->output.err(upstream_prefix(pool.upstream.id) + "acquire failed (attempt " + std::to_string(failures) + "/" +
                  std::to_string(establishments_per_acquisition) + "), retrying in " +
                  ms_text(s->timings.acquire_retry) + "ms: " + made.error().to_string());
    co_await sleep_for(s->timings.acquire_retry * failures);
  }
}

OpenedStream opened(mux::Stream stream, const Tunnel& tunnel) {
  return OpenedStream{std::move(stream), tunnel.upstream_id, (tunnel.caps_flags & caps_connect_confirmation) != 0};
}

asio::awaitable<OneOpenResult> open_pooled(std::shared_ptr<ManagerState> s, const std::string& context,
                                           const std::string& id, const Bytes& request) {
  using Kind = OpenError::Kind;
  Pool* pool = s->find(id);
  if (!pool) co_return std::unexpected(OpenError{Kind::NoPool, context, id});
  for (int attempt = 1;; ++attempt) {
    auto tunnel = co_await acquire(s, *pool);
    if (!tunnel) co_return std::unexpected(OpenError{Kind::Acquire, context, id, std::move(tunnel.error())});
    auto stream = co_await (*tunnel)->connection.open(request);
    if (stream) co_return opened(std::move(*stream), **tunnel);
    auto& error = stream.error();
    const bool closed = error.kind == frame::MuxError::Kind::Closed;
    if (!closed && error.kind != frame::MuxError::Kind::TooManyStreams) {
      co_return std::unexpected(OpenError{Kind::Stream, context, id, {}, std::move(error)});
    }
    if (closed) note_failure(*s, *pool);
    if (attempt == open_stream_attempts) {
      co_return std::unexpected(OpenError{Kind::StreamRetried, context, id, {}, std::move(error), attempt});
    }
    co_await sleep_for(s->timings.open_retry_step * attempt);
  }
}

asio::awaitable<OneOpenResult> open_dedicated(std::shared_ptr<ManagerState> s, const std::string& context,
                                              const std::string& id, const Bytes& request) {
  using Kind = OpenError::Kind;
  Pool* pool = s->find(id);
  if (!pool) co_return std::unexpected(OpenError{Kind::NoPool, context, id});
  const auto started = Clock::now();
  auto made = co_await detail::establish_on_strand(s, *pool);
  if (!made) {
    note_failure(*s, *pool);
    co_return std::unexpected(OpenError{Kind::AcquireDedicated, context, id, std::move(made.error())});
  }
  note_success(*pool, elapsed_ms(started));
  auto& tunnel = **made;
  auto stream = co_await tunnel.connection.open(request);
  // Nothing else will ever use this connection.
  tunnel.released = true;
  if (!stream) {
    note_failure(*s, *pool);
    tunnel.connection.close();
    co_return std::unexpected(OpenError{Kind::DedicatedStream, context, id, {}, std::move(stream.error())});
  }
  co_return opened(std::move(*stream), tunnel);
}

// Degraded without waiting: a busy record counts as healthy.
bool try_degraded(ManagerState& s, Pool& pool) {
  std::unique_lock lock(pool.health_mutex, std::try_to_lock);
  return lock.owns_lock() && pool.health.is_degraded(s.now());
}

using Opener = asio::awaitable<OneOpenResult> (*)(std::shared_ptr<ManagerState>, const std::string&, const std::string&,
                                                  const Bytes&);

// with_fallback: the breaker and the fallback upstream around one opener.
asio::awaitable<OpenResult> with_fallback(std::shared_ptr<ManagerState> s, Opener open, bool dedicated,
                                          std::string context, std::string primary, Bytes request) {
  using Kind = UpstreamError::Kind;
  const std::string d = dedicated ? "dedicated " : "";
  std::optional<std::string> fallback;
  if (s->fallback_upstream && *s->fallback_upstream != primary && s->find(*s->fallback_upstream)) {
    fallback = s->fallback_upstream;
  }
  auto failed = [&](Kind kind, OpenError on_primary, std::optional<OpenError> on_fallback) {
    return std::unexpected(UpstreamError{kind, context, dedicated, primary, std::move(on_primary),
                                         fallback.value_or(""), std::move(on_fallback)});
  };
  Pool* pool = s->find(primary);
  if (fallback && pool && try_degraded(*s, *pool)) {
    s->output.warn("warn: " + context + ": tunnel(" + primary + ") degraded; opening " +
                   (dedicated ? "dedicated stream " : "") + "on fallback tunnel(" + *fallback + ")");
    auto on_fallback = co_await open(s, context, *fallback, request);
    if (on_fallback) co_return std::move(*on_fallback);
    s->output.warn("warn: " + context + ": " + d + "fallback tunnel(" + *fallback + ") failed (" +
                   on_fallback.error().to_string() + "); probing original tunnel(" + primary + ") once");
    auto on_primary = co_await open(s, context, primary, request);
    if (on_primary) co_return std::move(*on_primary);
    co_return failed(Kind::FallbackThenPrimary, std::move(on_primary.error()), std::move(on_fallback.error()));
  }
  auto on_primary = co_await open(s, context, primary, request);
  if (on_primary) co_return std::move(*on_primary);
  if (!fallback) co_return failed(Kind::Primary, std::move(on_primary.error()), std::nullopt);
  s->output.warn("warn: " + context + ": " + d + "tunnel(" + primary + ") failed (" + on_primary.error().to_string() +
                 "); trying fallback tunnel(" + *fallback + ")");
  auto on_fallback = co_await open(s, context, *fallback, request);
  if (on_fallback) co_return std::move(*on_fallback);
  co_return failed(Kind::PrimaryThenFallback, std::move(on_primary.error()), std::move(on_fallback.error()));
}

// warm_one: pool_min_size establishments for one upstream, bounded.
asio::awaitable<void> warm_one(std::shared_ptr<ManagerState> s, Pool& pool) {
  const auto count = static_cast<std::size_t>(s->pool_min_size);
  if (count == 0) co_return;
  const auto deadline = Clock::now() + s->timings.warm_up_bound;
  detail::TaskGroup<detail::EstablishResult> group(co_await asio::this_coro::executor, count);
  for (std::size_t i = 0; i < count; ++i) group.spawn(detail::establish(s, pool));
  for (std::size_t left = count; left > 0; --left) {
    auto done = co_await group.next(deadline);
    if (!done) {
      group.cancel_rest();
      s->output.err(upstream_prefix(pool.upstream.id) + "pool warm-up timed out after " +
                    secs_text(s->timings.warm_up_bound) + " s; will retry on demand");
      co_return;
    }
    if (done->value && *done->value) {
      std::lock_guard lock(pool.queue_mutex);
      pool.queue.push_back(pooled_entry(**done->value, s->now(), s->rotation_secs));
      continue;
    }
    const std::string error = done->value ? done->value->error().to_string() : done->failure;
    s->output.err(upstream_prefix(pool.upstream.id) + "pool warmup skipped (will retry on demand): " + error);
  }
}

asio::awaitable<WarmUpReport> warm_all(std::shared_ptr<ManagerState> s) {
  for (auto& [id, pool] : s->pools) co_await warm_one(s, *pool);
  WarmUpReport report;
  report.upstreams = s->pools.size();
  for (auto& [id, pool] : s->pools) {
    std::lock_guard lock(pool->queue_mutex);
    report.connections += pool->queue.size();
  }
  s->output.out("vrax-client warm pool: " + std::to_string(report.connections) +
                " pre-handshaked Kestrune connection(s) across " + std::to_string(report.upstreams) + " upstream(s)");
  co_return report;
}

asio::awaitable<FirstReply> first_reply(mux::Stream& stream, milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto which = co_await (stream.read() || timer.async_wait(nothrow));
  if (which.index() == 0) co_return std::get<0>(std::move(which));
  co_return std::nullopt;
}

}  // namespace

std::shared_ptr<UpstreamManager> UpstreamManager::create(asio::any_io_executor executor,
                                                         const config::ClientConfig& config,
                                                         std::shared_ptr<Establisher> establisher,
                                                         std::shared_ptr<AddressResolver> resolver,
                                                         UpstreamManagerOptions options) {
  fill_defaults(options);
  auto s = std::make_shared<ManagerState>();
  s->executor = std::move(executor);
  s->establisher = std::move(establisher);
  s->resolver = std::move(resolver);
  s->timings = options.timings;
  s->output = std::move(options.output);
  s->now = std::move(options.now);
  s->limits.max_streams_per_conn = config.pool_max_streams_per_conn;
  s->limits.idle_timeout = std::chrono::seconds(std::min(config.pool_idle_timeout_secs, max_timeout_secs));
  s->pool_min_size = config.pool_min_size;
  s->pool_max_size = config.pool_max_size;
  s->rotation_secs = config.session_rotation_secs;
  s->fallback_upstream = config.fallback_upstream;
  for (const auto& u : config.upstreams) s->pools.try_emplace(u.id, std::make_unique<Pool>(u));
  return std::shared_ptr<UpstreamManager>(new UpstreamManager(std::move(s)));
}

UpstreamManager::UpstreamManager(std::shared_ptr<ManagerState> state) : state_(std::move(state)) {}
UpstreamManager::~UpstreamManager() = default;

asio::awaitable<OpenResult> UpstreamManager::open_stream(std::string context, std::string upstream_id, Bytes request) {
  co_return co_await with_fallback(state_, &open_pooled, false, std::move(context), std::move(upstream_id),
                                   std::move(request));
}

asio::awaitable<OpenResult> UpstreamManager::open_dedicated_stream(std::string context, std::string upstream_id,
                                                                   Bytes request) {
  co_return co_await with_fallback(state_, &open_dedicated, true, std::move(context), std::move(upstream_id),
                                   std::move(request));
}

asio::awaitable<FirstReply> UpstreamManager::await_first_reply(mux::Stream& stream, bool long_wait) {
  const auto wait = long_wait ? state_->timings.first_reply_long : state_->timings.first_reply_short;
  // The read and the timer race on a strand of their own.
  co_return co_await asio::co_spawn(asio::make_strand(state_->executor), first_reply(stream, wait),
                                    asio::use_awaitable);
}

asio::awaitable<WarmUpReport> UpstreamManager::warm_up() {
  co_return co_await asio::co_spawn(asio::make_strand(state_->executor), warm_all(state_), asio::use_awaitable);
}

void UpstreamManager::start_warm_up() {
  asio::co_spawn(asio::make_strand(state_->executor), warm_all(state_), [](std::exception_ptr, WarmUpReport) {});
}

void UpstreamManager::record_success(std::string_view upstream_id, double connect_ms) {
  if (Pool* pool = state_->find(upstream_id)) note_success(*pool, connect_ms);
}

void UpstreamManager::record_failure(std::string_view upstream_id) {
  if (Pool* pool = state_->find(upstream_id)) note_failure(*state_, *pool);
}

bool UpstreamManager::is_degraded(std::string_view upstream_id) {
  Pool* pool = state_->find(upstream_id);
  if (!pool) return false;
  std::lock_guard lock(pool->health_mutex);
  return pool->health.is_degraded(state_->now());
}

std::optional<std::string> UpstreamManager::usable_fallback(std::string_view primary) const {
  const auto& f = state_->fallback_upstream;
  if (f && *f != primary && state_->find(*f)) return f;
  return std::nullopt;
}

bool UpstreamManager::has_pool(std::string_view upstream_id) const { return state_->find(upstream_id) != nullptr; }

std::uint64_t UpstreamManager::try_warm_connections(std::string_view id) const {
  Pool* pool = state_->find(id);
  if (!pool) return 0;
  std::unique_lock lock(pool->queue_mutex, std::try_to_lock);
  return lock.owns_lock() ? pool->queue.size() : 0;
}

std::optional<std::string> UpstreamManager::try_last_error(std::string_view id) const {
  Pool* pool = state_->find(id);
  if (!pool) return std::nullopt;
  std::unique_lock lock(pool->health_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return pool->health.last_error(state_->now());
}

routing::UpstreamHealth UpstreamManager::try_health(std::string_view upstream_id, Clock::time_point now) const {
  Pool* pool = state_->find(upstream_id);
  if (!pool) return routing::UpstreamHealth::NoPool;
  std::unique_lock lock(pool->health_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return routing::UpstreamHealth::Busy;
  return pool->health.is_degraded(now) ? routing::UpstreamHealth::Degraded : routing::UpstreamHealth::Healthy;
}

const UpstreamTimings& UpstreamManager::timings() const { return state_->timings; }

}  // namespace vrax::upstream
