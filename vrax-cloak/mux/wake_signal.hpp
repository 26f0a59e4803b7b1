// wake_signal: how a multiplexer handle waits for the engine. The items stay
// in the engine; the signal only says "look again".
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace vrax::mux::detail {

// wake_signal: a one-slot doorbell. Rings coalesce; a reader rechecks its
// state after every wake-up, so a stale ring costs one loop and no more.
class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& ex) : channel_(ex, 1) {}
  void ring() { channel_.try_send(asio::error_code{}, true); }
  // close wakes every waiter, now and later.
  void close() { channel_.close(); }
  asio::awaitable<void> wait() { co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable)); }

 private:
  // Asio 1.22 cannot build a channel of void(error_code) alone.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

}  // namespace vrax::mux::detail
