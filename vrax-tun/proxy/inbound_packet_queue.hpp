// InboundPacketQueue: packets from the device's receive thread to the ingress
// task. The thread never waits on it: a full queue drops the packet, so a
// stalled event loop cannot back the device up.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/tun_device.hpp"
#include "vrax-core/bytes.hpp"

namespace vrax::tun {

// SharedPacket: one packet as the device delivered it, copied once and then
// passed on by reference.
using SharedPacket = std::shared_ptr<const Bytes>;

// inbound_queue_capacity absorbs a burst from the system while the ingress
// task is busy.
inline constexpr std::size_t inbound_queue_capacity = 32768;

// Thread-safe: one producer thread, one consumer task.
class InboundPacketQueue {
 public:
  explicit InboundPacketQueue(std::size_t capacity = inbound_queue_capacity) : capacity_(capacity) {}

  // set_notifier: `notify` runs when a packet arrives in an empty queue and
  // when the queue closes, on the producer's thread with the queue locked;
  // it must only post. An empty function detaches it.
  void set_notifier(std::function<void()> notify);

  // try_push never waits: false when the queue is full or closed, and the
  // packet is dropped.
  bool try_push(SharedPacket packet);
  // close: the producer is gone. Packets already queued are still popped.
  void close(platform::TunIoError reason);

  // try_pop: the next packet, nothing when none waits, or why the queue
  // closed once it is drained.
  std::expected<std::optional<SharedPacket>, platform::TunIoError> try_pop();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<SharedPacket> packets_;
  std::optional<platform::TunIoError> closed_;
  std::function<void()> notify_;
};

}  // namespace vrax::tun
