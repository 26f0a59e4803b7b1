/*
 * Pins down how the two bounded queues treat a full queue and a close. The inbound queue refuses a
 * packet when full and hands out what it holds before reporting the close; the outbound queue
 * makes push wait for room and discards its contents on close. The waiting pushes are coroutines
 * on an io_context that the test pumps by hand, so a released push shows its result only after the
 * next poll.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <optional>
#include <thread>

#include "tests/support/run_coroutine.hpp"
#include "vrax-tun/proxy/inbound_packet_queue.hpp"
#include "vrax-tun/proxy/outbound_packet_queue.hpp"

namespace {

using vrax::Bytes;
using vrax::platform::TunIoError;
using namespace vrax::tun;

// The single byte identifies the packet, so pops can be checked for order.
SharedPacket shared(std::uint8_t b) { return std::make_shared<const Bytes>(Bytes{b}); }

// try_pop has two layers: an error means closed and drained, an empty optional means nothing is
// queued yet. The fallback is 0, so tests push non-zero bytes.
std::uint8_t first_byte(InboundPacketQueue& q) {
  auto popped = q.try_pop();
  EXPECT_TRUE(popped.has_value() && popped->has_value());
  return popped && *popped ? (**popped)->at(0) : 0;
}

TEST(InboundPacketQueue, DropsWhenFullWakesOnlyFromEmptyAndDrainsBeforeItReportsTheClose) {
  InboundPacketQueue q(2);
  int wakes = 0;
  q.set_notifier([&] { ++wakes; });
  EXPECT_TRUE(q.try_push(shared(1)));
  EXPECT_TRUE(q.try_push(shared(2)));
  EXPECT_FALSE(q.try_push(shared(3)));  // full: dropped, the producer goes on
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(first_byte(q), 1);
  EXPECT_TRUE(q.try_push(shared(4)));
  EXPECT_EQ(wakes, 1);  // the consumer had not found it empty
  q.close(TunIoError::Failed);
  // The close wakes the consumer even though packets 2 and 4 are still queued.
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(q.try_push(shared(5)));
  EXPECT_EQ(first_byte(q), 2);
  EXPECT_EQ(first_byte(q), 4);
  auto end = q.try_pop();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), TunIoError::Failed);

  InboundPacketQueue idle(2);
  auto nothing = idle.try_pop();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

// Compares bytes alone, leaving segment_size out; a pop that returns nothing stays nullopt.
std::optional<Bytes> bytes_of(std::optional<OutgoingPacket> packet) {
  if (!packet) return std::nullopt;
  return std::move(packet->bytes);
}

TEST(OutboundPacketQueue, APushIntoAFullQueueWaitsForThePopThatMakesRoom) {
  asio::io_context io;
  OutboundPacketQueue q(2);
  Bytes a{1}, b{2};
  ASSERT_TRUE(q.try_push(a));
  ASSERT_TRUE(q.try_push(b));
  Bytes c{3};
  EXPECT_FALSE(q.try_push(c));
  EXPECT_EQ(c, Bytes{3});  // left to the caller
  // Stays empty while a push waits, then holds true for queued or false for closed.
  std::optional<bool> third, fourth;
  support::spawn(io, q.push(Bytes{3}), third);
  support::spawn(io, q.push(Bytes{4}), fourth);
  io.poll();
  EXPECT_FALSE(third || fourth);
  EXPECT_EQ(bytes_of(q.pop()), Bytes{1});
  // A poll that runs out of work leaves the io_context stopped, and it would run nothing more
  // without a restart.
  io.restart();
  io.poll();
  EXPECT_EQ(third, true);
  // One pop frees one slot, which goes to the push that waited longest.
  EXPECT_FALSE(fourth);
  EXPECT_EQ(bytes_of(q.pop()), Bytes{2});
  io.restart();
  io.poll();
  EXPECT_EQ(fourth, true);
  EXPECT_EQ(bytes_of(q.pop()), Bytes{3});
  EXPECT_EQ(bytes_of(q.pop()), Bytes{4});
}

TEST(OutboundPacketQueue, PopAllTakesTheBurstInOrderAndMakesRoomForEveryWaitingPush) {
  asio::io_context io;
  OutboundPacketQueue q(2);
  OutgoingPacket a{Bytes{1}, 1380}, b{Bytes{2}};
  ASSERT_TRUE(q.try_push(a));
  ASSERT_TRUE(q.try_push(b));
  std::optional<bool> third, fourth;
  support::spawn(io, q.push(Bytes{3}), third);
  support::spawn(io, q.push(Bytes{4}), fourth);
  io.poll();
  std::deque<OutgoingPacket> burst;
  // Two slots come free at once, so both waiting pushes complete in the next poll.
  ASSERT_EQ(q.pop_all(burst), 2u);
  EXPECT_EQ(burst[0].bytes, Bytes{1});
  EXPECT_EQ(burst[0].segment_size, 1380);
  EXPECT_EQ(burst[1].bytes, Bytes{2});
  EXPECT_EQ(burst[1].segment_size, 0);
  io.restart();
  io.poll();
  EXPECT_EQ(third, true);
  EXPECT_EQ(fourth, true);
  burst.clear();
  ASSERT_EQ(q.pop_all(burst), 2u);
  EXPECT_EQ(burst[0].bytes, Bytes{3});
  EXPECT_EQ(burst[1].bytes, Bytes{4});
  q.close();
  burst.clear();
  // On a closed queue pop_all returns 0 instead of blocking.
  EXPECT_EQ(q.pop_all(burst), 0u);
}

TEST(OutboundPacketQueue, CloseReleasesTheWaitingPushAndTheBlockedPop) {
  asio::io_context io;
  OutboundPacketQueue q(1);
  Bytes a{1};
  ASSERT_TRUE(q.try_push(a));
  std::optional<bool> waiting;
  support::spawn(io, q.push(Bytes{2}), waiting);
  io.poll();
  EXPECT_FALSE(waiting);
  q.close();
  io.restart();
  io.poll();
  EXPECT_EQ(waiting, false);
  EXPECT_EQ(bytes_of(q.pop()), std::nullopt);  // queued packets are discarded
  Bytes late{3};
  EXPECT_FALSE(q.try_push(late));

  // A pop blocked on an empty queue wakes for a packet, then for the close.
  OutboundPacketQueue empty(4);
  // pop blocks its thread, so it runs on another one while this thread pushes or closes.
  auto popper = std::async(std::launch::async, [&] { return bytes_of(empty.pop()); });
  EXPECT_EQ(popper.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  Bytes d{4};
  ASSERT_TRUE(empty.try_push(d));
  EXPECT_EQ(popper.get(), Bytes{4});
  auto second = std::async(std::launch::async, [&] { return bytes_of(empty.pop()); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  empty.close();
  EXPECT_EQ(second.get(), std::nullopt);
}

}  // namespace
