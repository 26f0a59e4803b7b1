#include "bin/vrax-client/memory_trim.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/memory.hpp"

namespace vrax::client {

namespace {

asio::awaitable<void> trim_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(memory_trim_interval);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    platform::release_free_memory();
  }
}

}  // namespace

void start_memory_trim(asio::any_io_executor blocking) { asio::co_spawn(blocking, trim_forever(), asio::detached); }

}  // namespace vrax::client
