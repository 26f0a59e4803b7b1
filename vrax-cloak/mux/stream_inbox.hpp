// stream_inbox: a stream's inbound queue together with its share of the
// receive window. Items are charged when queued and given back when read or
// discarded, under the same lock as the queue, so a stream dropped while the
// dispatcher delivers to it cannot leak window bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "vrax-cloak/mux/async_queue.hpp"
#include "vrax-core/bytes.hpp"

namespace vrax::mux::detail {

// window_counter: bytes delivered and not yet read, with a ceiling.
class WindowCounter {
 public:
  // try_add refuses when the result would pass `limit`, except into an
  // empty window: a frame larger than the whole window must still get through.
  bool try_add(std::size_t n, std::size_t limit) {
    auto current = value_.load(std::memory_order_relaxed);
    do {
      if (current != 0 && current + n > limit) return false;
    } while (!value_.compare_exchange_weak(current, current + n, std::memory_order_relaxed));
    return true;
  }
  void sub(std::size_t n) {
    auto current = value_.load(std::memory_order_relaxed);
    while (!value_.compare_exchange_weak(current, current > n ? current - n : 0, std::memory_order_relaxed)) {
    }
  }
  std::size_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> value_{0};
};

enum class InboundKind : std::uint8_t { Data, End, Reset, Closed };

struct InboundItem {
  InboundKind kind;
  Bytes data;
};

// queued_item_overhead: what a queued DATA item holds besides its buffer (a
// queue slot, a heap block's header and minimum size), charged with it.
// Charging the payload alone let a peer sending 1-byte frames make every
// window byte cost some 60 bytes of memory.
inline constexpr std::size_t queued_item_overhead = 64;

// window_charge: what a queued DATA buffer counts against the windows. The
// capacity, not the size: that is what the buffer keeps allocated.
inline std::size_t window_charge(const Bytes& data) { return data.capacity() + queued_item_overhead; }

// InboxBacklog: what an inbox holds unread.
struct InboxBacklog {
  std::size_t items = 0;
  std::size_t buffer_bytes = 0;  // the queued buffers' capacity
  std::size_t charged = 0;       // counted against the stream's window
};

class StreamInbox {
 public:
  enum class PushResult : std::uint8_t { Queued, WindowFull, Gone };

  explicit StreamInbox(const asio::any_io_executor& ex) : signal_(ex) {}

  PushResult push_data(Bytes&& data, WindowCounter& connection, std::size_t stream_limit,
                       std::size_t connection_limit) {
    {
      std::lock_guard lock(mutex_);
      if (discarded_ || connection_closed_ || remote_done_) return PushResult::Gone;
      const std::size_t n = window_charge(data);
      if (window_ != 0 && window_ + n > stream_limit) return PushResult::WindowFull;
      if (!connection.try_add(n, connection_limit)) return PushResult::WindowFull;
      window_ += n;
      delivered_any_ = true;
      items_.push_back({InboundKind::Data, std::move(data)});
    }
    signal_.ring();
    return PushResult::Queued;
  }

  // push_end / push_reset: the peer's last word on this stream; later
  // frames for it are dropped, so a peer cannot grow the queue with them.
  void push_end() { push_final(InboundKind::End); }
  void push_reset() { push_final(InboundKind::Reset); }

  // connection_closed: readers drain what is queued, then read Closed.
  void connection_closed() {
    {
      std::lock_guard lock(mutex_);
      connection_closed_ = true;
    }
    signal_.close();
  }

  // discard: the handle is gone; give the queued bytes back to the window.
  void discard(WindowCounter& connection) {
    std::deque<InboundItem> dropped;
    {
      std::lock_guard lock(mutex_);
      discarded_ = true;
      dropped.swap(items_);
      connection.sub(window_);
      window_ = 0;
    }
    signal_.close();
  }

  // first_item_pending: nothing has been queued on this stream yet. Only then
  // does an empty DATA count, so empty frames cannot grow the queue.
  bool first_item_pending() const {
    std::lock_guard lock(mutex_);
    return !delivered_any_;
  }

  std::size_t window() const {
    std::lock_guard lock(mutex_);
    return window_;
  }

  InboxBacklog backlog() const {
    std::lock_guard lock(mutex_);
    InboxBacklog out{.items = items_.size(), .charged = window_};
    for (const auto& item : items_) out.buffer_bytes += item.data.capacity();
    return out;
  }

  // pop: a cancelled pop yields Closed and takes nothing (see AsyncQueue::pop).
  asio::awaitable<InboundItem> pop(WindowCounter& connection) {
    for (;;) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return InboundItem{InboundKind::Closed, {}};
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          InboundItem item = std::move(items_.front());
          items_.pop_front();
          if (item.kind == InboundKind::Data) {
            const std::size_t n = window_charge(item.data);
            window_ -= n;
            connection.sub(n);
          }
          co_return item;
        }
        if (connection_closed_ || discarded_) co_return InboundItem{InboundKind::Closed, {}};
      }
      co_await signal_.wait();
    }
  }

 private:
  void push_final(InboundKind kind) {
    {
      std::lock_guard lock(mutex_);
      if (discarded_ || connection_closed_ || remote_done_) return;
      remote_done_ = true;
      items_.push_back({kind, {}});
    }
    signal_.ring();
  }

  mutable std::mutex mutex_;
  std::deque<InboundItem> items_;
  std::size_t window_ = 0;
  bool remote_done_ = false;
  bool connection_closed_ = false;
  bool discarded_ = false;
  bool delivered_any_ = false;
  WakeSignal signal_;
};

}  // namespace vrax::mux::detail
