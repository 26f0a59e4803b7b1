// One establishment: the address races (pinned first, then a fresh lookup),
// the capability exchange on the winner, the counters and the heartbeat.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "bin/vrax-client/upstream/manager_state.hpp"
#include "bin/vrax-client/upstream/task_group.hpp"
#include "vrax-core/counters.hpp"

namespace vrax::upstream::detail {

namespace {

// An attempt fails with the transport's text; only the race's outcome is reported.
using AttemptResult = std::expected<std::unique_ptr<PendingTunnel>, std::string>;
using PendingResult = std::expected<std::unique_ptr<PendingTunnel>, PoolError>;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<AttemptResult> staggered_attempt(std::shared_ptr<ManagerState> state, const Pool& pool,
                                                 SocketAddress address, std::size_t index) {
  if (index > 0) {
    asio::steady_timer wait(co_await asio::this_coro::executor, state->timings.attempt_stagger * index);
    co_await wait.async_wait(asio::use_awaitable);
  }
  co_return co_await state->establisher->attempt(pool.upstream, address, index);
}

// race starts one attempt per address and keeps the first that completes.
asio::awaitable<PendingResult> race(std::shared_ptr<ManagerState> state, const Pool& pool,
                                    const std::vector<SocketAddress>& addresses, std::string_view label,
                                    Clock::time_point deadline) {
  const auto& id = pool.upstream.id;
  if (addresses.empty()) co_return std::unexpected(PoolError{PoolError::Kind::NoNewAddresses, id, std::string(label)});
  TaskGroup<AttemptResult> attempts(co_await asio::this_coro::executor, addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) attempts.spawn(staggered_attempt(state, pool, addresses[i], i));
  for (std::size_t left = addresses.size(); left > 0; --left) {
    auto done = co_await attempts.next(deadline);
    if (!done) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(state->timings.establish_deadline).count();
      co_return std::unexpected(PoolError{PoolError::Kind::ConnectDeadline, id, {}, secs});
    }
    if (!done->value) co_return std::unexpected(PoolError{PoolError::Kind::ConnectTaskFailed, id, done->failure});
    if (*done->value) {
      attempts.cancel_rest();
      state->output.err("upstream `" + id + "`: " + std::string(label) + " connected to " +
                        addresses[done->index].to_string());
      co_return std::move(**done->value);
    }
  }
  co_return std::unexpected(PoolError{PoolError::Kind::AddressesFailed, id, std::string(label)});
}

// connect_candidates: the pinned (or first looked-up) addresses, then once
// more with the addresses of a fresh lookup not tried yet.
asio::awaitable<PendingResult> connect_candidates(std::shared_ptr<ManagerState> state, const Pool& pool,
                                                  Clock::time_point deadline, bool& raced) {
  auto first = co_await state->resolver->resolve_server_or_fail(pool.upstream);
  if (!first) co_return std::unexpected(PoolError{PoolError::Kind::Lookup, pool.upstream.id, std::move(first.error())});
  raced = true;
  auto won = co_await race(state, pool, *first, "resolved", deadline);
  const auto& pinned = pool.upstream.pinned_addresses;
  if (won || pinned.empty()) co_return won;

  const auto prefix = "upstream `" + pool.upstream.id + "`: ";
  state->output.err(prefix + "all " + std::to_string(pinned.size()) +
                    " pinned IP(s) failed \xE2\x80\x94 performing fresh DNS lookup");
  if (Clock::now() >= deadline) co_return won;
  auto fresh = co_await state->resolver->resolve_server(pool.upstream.server);
  if (!fresh) co_return std::unexpected(PoolError{PoolError::Kind::Lookup, pool.upstream.id, std::move(fresh.error())});
  std::vector<SocketAddress> untried;
  for (const auto& a : *fresh) {
    if (std::find(first->begin(), first->end(), a) == first->end()) untried.push_back(a);
  }
  auto again = co_await race(state, pool, untried, "fresh DNS", deadline);
  if (again) state->output.err(prefix + "fresh DNS connected");
  co_return again;
}

bool cancelled(asio::cancellation_state s) { return s.cancelled() != asio::cancellation_type::none; }

}  // namespace

asio::awaitable<EstablishResult> establish(std::shared_ptr<ManagerState> state, Pool& pool) {
  increment(Counter::ReconnectAttempts);
  const auto deadline = Clock::now() + state->timings.establish_deadline;
  const bool reality = pool.upstream.mode == "reality";

  bool raced = false;
  auto pending = co_await connect_candidates(state, pool, deadline, raced);
  // An abandoned establishment counts in neither outcome.
  const PoolError abandoned{PoolError::Kind::Abandoned, pool.upstream.id};
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(abandoned);
  if (reality && raced) increment(pending ? Counter::RealityHandshakesOk : Counter::RealityHandshakesFailed);
  if (!pending) {
    increment(Counter::ReconnectFailed);
    co_return std::unexpected(std::move(pending.error()));
  }

  auto ready = co_await state->establisher->finish(pool.upstream, std::move(*pending));
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(abandoned);
  if (!ready) {
    increment(Counter::ReconnectFailed);
    co_return std::unexpected(PoolError{PoolError::Kind::Transport, pool.upstream.id, std::move(ready.error())});
  }
  increment(Counter::ReconnectSuccess);
  auto tunnel = std::make_shared<Tunnel>(pool.upstream.id, std::move(*ready));
  start_heartbeat(state, tunnel);
  co_return tunnel;
}

asio::awaitable<EstablishResult> establish_on_strand(std::shared_ptr<ManagerState> state, Pool& pool) {
  auto strand = asio::make_strand(state->executor);
  co_return co_await asio::co_spawn(strand, establish(state, pool), asio::use_awaitable);
}

}  // namespace vrax::upstream::detail
