// OutboundPacketQueue: whole IP packets from any task to the device's send
// thread. Producers wait for room instead of dropping: TCP segments and UDP
// replies to the application are never lost here. The send thread blocks in
// pop().
#pragma once

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "vrax-core/bytes.hpp"
#include "vrax-tun/packet/ipv4_packet.hpp"

namespace vrax::tun {

inline constexpr std::size_t outbound_queue_capacity = 32768;

namespace detail {
struct RoomWaiter;
}

// Thread-safe: many producer tasks on any executor, one consumer thread.
class OutboundPacketQueue {
 public:
  explicit OutboundPacketQueue(std::size_t capacity = outbound_queue_capacity) : capacity_(capacity) {}

  // try_push queues `packet` when there is room and then takes it; false
  // (and `packet` untouched) when the queue is full or closed.
  bool try_push(OutgoingPacket& packet);
  bool try_push(Bytes& packet);
  // push waits while the queue is full; false once it is closed or the wait
  // was cancelled (the packet is dropped then).
  asio::awaitable<bool> push(OutgoingPacket packet);
  asio::awaitable<bool> push(Bytes packet);

  // pop blocks until a packet waits; nothing once the queue is closed.
  std::optional<OutgoingPacket> pop();
  // pop_all blocks until a packet waits, then swaps every waiting packet
  // into `into` (which should be empty) and returns their count; 0 once the
  // queue is closed. One lock and one wake-up for a burst.
  std::size_t pop_all(std::deque<OutgoingPacket>& into);
  // close: the packet path ended. Queued packets are discarded, and pop and
  // every waiting push return at once.
  void close();
  std::size_t size() const;

 private:
  void forget(const std::shared_ptr<detail::RoomWaiter>& waiter);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<OutgoingPacket> packets_;
  // Producers waiting for room, oldest first; each pop wakes one.
  std::deque<std::shared_ptr<detail::RoomWaiter>> waiters_;
  bool closed_ = false;
};

}  // namespace vrax::tun
