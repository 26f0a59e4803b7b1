#include "bin/vrax-client/tun/flows/idle_deadline.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vrax::client::tun {

asio::awaitable<void> until_idle(const IdleDeadline& idle) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Wakes at the deadline as it stood when it slept, and sleeps again while
  // a datagram pushed it forward meanwhile.
  for (;;) {
    const auto deadline = idle.at();
    if (IdleDeadline::Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace vrax::client::tun
