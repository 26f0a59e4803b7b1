// on_blocking: run blocking work (child processes, system tables, device
// opens) on the blocking pool and resume the caller with its result, so that
// the event loop never waits for it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>

namespace vrax::client::tun {

template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> on_blocking(asio::any_io_executor blocking, Work work) {
  using Result = std::invoke_result_t<Work&>;
  co_return co_await asio::co_spawn(
      blocking, [&work]() -> asio::awaitable<Result> { co_return work(); }, asio::use_awaitable);
}

}  // namespace vrax::client::tun
