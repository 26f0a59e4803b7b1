#include "vrax-tun/proxy/outbound_packet_queue.hpp"

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <utility>

namespace vrax::tun {

namespace detail {

// RoomWaiter: a one-slot doorbell for one waiting producer. The slot keeps a
// ring that comes before the producer starts to wait.
struct RoomWaiter {
  explicit RoomWaiter(const asio::any_io_executor& ex) : doorbell(ex, 1) {}
  void ring() { doorbell.try_send(asio::error_code{}, true); }
  // Asio 1.22 cannot build a channel of void(error_code) alone.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> doorbell;
};

}  // namespace detail

namespace {

// WaiterGuard takes a producer's doorbell off the list however its push ends,
// so the send thread never rings one whose coroutine is gone.
struct WaiterGuard {
  std::function<void()> forget;
  ~WaiterGuard() {
    if (forget) forget();
  }
};

}  // namespace

bool OutboundPacketQueue::try_push(OutgoingPacket& packet) {
  std::lock_guard lock(mutex_);
  if (closed_ || packets_.size() >= capacity_) return false;
  packets_.push_back(std::move(packet));
  // The send thread only sleeps on an empty queue.
  if (packets_.size() == 1) ready_.notify_one();
  return true;
}

bool OutboundPacketQueue::try_push(Bytes& packet) {
  OutgoingPacket whole{std::move(packet)};
  if (try_push(whole)) return true;
  packet = std::move(whole.bytes);
  return false;
}

asio::awaitable<bool> OutboundPacketQueue::push(Bytes packet) {
  // Named, not a temporary: g++ 12 frees a temporary of a co_await
  // expression too early.
  OutgoingPacket whole{std::move(packet)};
  co_return co_await push(std::move(whole));
}

asio::awaitable<bool> OutboundPacketQueue::push(OutgoingPacket packet) {
  std::shared_ptr<detail::RoomWaiter> waiter;
  WaiterGuard guard;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (packets_.size() < capacity_) {
        packets_.push_back(std::move(packet));
        if (packets_.size() == 1) ready_.notify_one();
        co_return true;
      }
      if (waiter) waiters_.push_back(waiter);
    }
    if (!waiter) {
      waiter = std::make_shared<detail::RoomWaiter>(co_await asio::this_coro::executor);
      guard.forget = [this, waiter] { forget(waiter); };
      continue;
    }
    auto [ec, rung] = co_await waiter->doorbell.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return false;  // cancelled
  }
}

void OutboundPacketQueue::forget(const std::shared_ptr<detail::RoomWaiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (auto it = std::ranges::find(waiters_, waiter); it != waiters_.end()) waiters_.erase(it);
}

std::size_t OutboundPacketQueue::pop_all(std::deque<OutgoingPacket>& into) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !packets_.empty(); });
  if (closed_) return 0;
  into.swap(packets_);
  packets_.clear();
  // Room for as many packets as were taken.
  for (std::size_t i = 0; i < into.size() && !waiters_.empty(); ++i) {
    waiters_.front()->ring();
    waiters_.pop_front();
  }
  return into.size();
}

std::optional<OutgoingPacket> OutboundPacketQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !packets_.empty(); });
  if (closed_) return std::nullopt;
  OutgoingPacket packet = std::move(packets_.front());
  packets_.pop_front();
  if (!waiters_.empty()) {
    waiters_.front()->ring();
    waiters_.pop_front();
  }
  return packet;
}

void OutboundPacketQueue::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  packets_.clear();
  for (auto& waiter : waiters_) waiter->ring();
  waiters_.clear();
  ready_.notify_all();
}

std::size_t OutboundPacketQueue::size() const {
  std::lock_guard lock(mutex_);
  return packets_.size();
}

}  // namespace vrax::tun
