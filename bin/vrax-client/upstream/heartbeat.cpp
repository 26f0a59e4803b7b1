// The heartbeat of one connection: ping when idle, retire it when the pong
// does not come. It also closes a connection that nothing will hand out
// again once its last stream has ended.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "bin/vrax-client/upstream/manager_state.hpp"
#include "vrax-cloak/frame/control_frame.hpp"

namespace vrax::upstream::detail {

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// wait_pong reads control messages until the matching pong; false when the
// control channel ends.
asio::awaitable<bool> wait_pong(Tunnel& tunnel, std::array<std::uint8_t, 4> nonce) {
  for (;;) {
    auto payload = co_await tunnel.connection.recv_control();
    if (!payload) co_return false;
    auto frame = frame::decode_control(*payload);
    if (!frame) continue;
    if (auto* pong = std::get_if<frame::HeartbeatPong>(&*frame); pong && pong->nonce == nonce) co_return true;
  }
}

asio::awaitable<void> heartbeat(std::shared_ptr<ManagerState> state, TunnelPtr tunnel) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  const auto interval = state->timings.heartbeat_interval;
  asio::steady_timer tick(ex, Clock::now());
  std::uint32_t counter = 1;
  for (;;) {
    co_await tick.async_wait(nothrow);
    // Missed ticks are skipped: the next one is a whole interval from now
    // when the last wait ran long.
    auto next = tick.expiry() + interval;
    if (next < Clock::now()) next = Clock::now() + interval;
    tick.expires_at(next);

    if (!tunnel->alive()) co_return;
    if (tunnel->active_streams() > 0) continue;
    if (tunnel->released) {
      tunnel->connection.close();
      co_return;
    }
    const auto nonce = be32(counter++);
    auto ping = frame::encode_control(frame::HeartbeatPing{nonce});
    if (!ping || !co_await tunnel->connection.send_control(*ping)) {
      tunnel->retired = true;
      co_return;
    }
    asio::steady_timer deadline(ex, state->timings.pong_deadline);
    auto answered = co_await (wait_pong(*tunnel, nonce) || deadline.async_wait(nothrow));
    if (answered.index() == 0 && std::get<0>(answered)) continue;
    if (tunnel->active_streams() > 0) continue;
    state->output.err("upstream `" + tunnel->upstream_id + "` heartbeat timed out; retiring pooled dispatcher");
    tunnel->retire();
    co_return;
  }
}

}  // namespace

void start_heartbeat(std::shared_ptr<ManagerState> state, TunnelPtr tunnel) {
  auto strand = asio::make_strand(state->executor);
  asio::co_spawn(strand, heartbeat(std::move(state), std::move(tunnel)), [](std::exception_ptr) {});
}

}  // namespace vrax::upstream::detail
