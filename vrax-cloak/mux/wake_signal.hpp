// async_queue: a multi-producer queue whose readers await items. Unlike
// concurrent_channel::close(), close() here keeps what is buffered: readers
// drain it first and only then see the end.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>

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

template <class T>
class AsyncQueue {
 public:
  // capacity 0: unbounded.
  AsyncQueue(const asio::any_io_executor& ex, std::size_t capacity) : signal_(ex), capacity_(capacity) {}

  // try_push fails when the queue is full or closed.
  bool try_push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (capacity_ != 0 && items_.size() >= capacity_)) return false;
      items_.push_back(std::move(item));
    }
    signal_.ring();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    signal_.close();
  }

  // pop yields the next item, or nothing once closed and drained. A
  // cancelled pop yields nothing and leaves the items queued: raced against a
  // deadline, its wake-up can come after the deadline won, and an item taken
  // then would be lost.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await signal_.wait();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  WakeSignal signal_;
  std::size_t capacity_;
};

}  // namespace vrax::mux::detail
