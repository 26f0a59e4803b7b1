// Small awaitable helpers the proxy handlers share: whole writes and
// deadlines.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <expected>
#include <string_view>

#include "bin/vrax-client/direct/inbound_error.hpp"
#include "vrax-core/bytes.hpp"

namespace vrax::inbound {

inline constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
using HandlerResult = std::expected<void, InboundError>;

inline asio::awaitable<HandlerResult> write_all(asio::ip::tcp::socket& socket, ByteSpan data) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), nothrow);
  if (ec) co_return std::unexpected(InboundError::io(ec));
  co_return HandlerResult{};
}

inline asio::awaitable<HandlerResult> write_all(asio::ip::tcp::socket& socket, std::string_view text) {
  co_return co_await write_all(socket, as_bytes(text));
}

// sleep_until completes at `deadline`, or early when cancelled by a race.
inline asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(nothrow);
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  co_await sleep_until(std::chrono::steady_clock::now() + d);
}

}  // namespace vrax::inbound
