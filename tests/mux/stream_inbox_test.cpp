#include "vrax-cloak/mux/stream_inbox.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "vrax-cloak/mux/async_queue.hpp"

namespace vrax::mux::detail {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Races `pop` against a deadline whose handler also delivers an item, so the
// item lands in the same turn as the deadline: the read's wake-up is already
// on its way when the deadline wins and cancels it. Returns whether the race
// was won by the deadline, as the case intends.
template <class Pop, class Push>
bool deadline_wins_as_item_arrives(asio::io_context& ctx, Pop pop, Push push) {
  bool deadline_won = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer deadline(co_await asio::this_coro::executor, 1ms);
        const auto expire = [&]() -> asio::awaitable<void> {
          co_await deadline.async_wait(nothrow);
          push();
        };
        auto raced = co_await (pop() || expire());
        deadline_won = raced.index() == 1;
      },
      asio::detached);
  ctx.run_for(2s);
  ctx.restart();
  return deadline_won;
}

TEST(CancelledRead, StreamInboxKeepsTheItemForTheNextRead) {
  asio::io_context ctx;
  WindowCounter connection;
  StreamInbox inbox(ctx.get_executor());
  const Bytes reply{'H', 'T', 'T', 'P'};
  ASSERT_TRUE(deadline_wins_as_item_arrives(
      ctx, [&] { return inbox.pop(connection); },
      [&] { inbox.push_data(Bytes(reply), connection, 1 << 20, 1 << 20); }));

  EXPECT_NE(inbox.window(), 0u);
  std::optional<InboundItem> next;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { next = co_await inbox.pop(connection); }, asio::detached);
  ctx.run_for(2s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, InboundKind::Data);
  EXPECT_EQ(next->data, reply);
  EXPECT_EQ(inbox.window(), 0u);
  EXPECT_EQ(connection.value(), 0u);
}

TEST(CancelledRead, AsyncQueueKeepsTheItemForTheNextPop) {
  asio::io_context ctx;
  AsyncQueue<int> queue(ctx.get_executor(), 0);
  ASSERT_TRUE(deadline_wins_as_item_arrives(
      ctx, [&] { return queue.pop(); }, [&] { queue.try_push(7); }));

  std::optional<int> next;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { next = co_await queue.pop(); }, asio::detached);
  ctx.run_for(2s);
  EXPECT_EQ(next, 7);
}

}  // namespace
}  // namespace vrax::mux::detail
