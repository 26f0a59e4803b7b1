// task_group: concurrent tasks whose results are taken as they finish, with
// the stragglers cancelled when the caller stops waiting. Every task and
// every call runs on one strand, which is what makes emitting a cancellation
// safe.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vrax::upstream::detail {

template <class T>
class TaskGroup {
 public:
  struct Finished {
    std::size_t index = 0;
    std::optional<T> value;  // empty: the task ended abnormally
    std::string failure;     // then: why
  };

  // `strand` must be the executor of the coroutine that calls next().
  TaskGroup(asio::any_io_executor strand, std::size_t capacity) : shared_(std::make_shared<Shared>(strand, capacity)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { cancel_rest(); }

  void spawn(asio::awaitable<T> task) {
    const std::size_t index = shared_->tasks.size();
    shared_->tasks.push_back(std::make_unique<SlotState>());
    auto& signal = shared_->tasks.back()->signal;
    asio::co_spawn(shared_->strand, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [s = shared_, index](std::exception_ptr e, T v) {
                     s->tasks[index]->done = true;
                     s->tasks[index]->signal.slot().clear();
                     auto out = std::make_shared<Finished>();
                     out->index = index;
                     if (e) {
                       out->failure = describe(e);
                     } else {
                       out->value.emplace(std::move(v));
                     }
                     s->results.try_send(asio::error_code{}, std::move(out));
                   }));
  }

  // next: the next task to finish, or nothing once `deadline` passes.
  asio::awaitable<std::optional<Finished>> next(std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
    asio::steady_timer timer(shared_->strand, deadline);
    auto which = co_await (shared_->results.async_receive(nothrow) || timer.async_wait(nothrow));
    if (which.index() == 1) co_return std::nullopt;
    auto [ec, out] = std::get<0>(std::move(which));
    if (ec || !out) co_return std::nullopt;
    co_return std::move(*out);
  }

  void cancel_rest() {
    for (auto& t : shared_->tasks) {
      if (!t->done) {
        t->done = true;
        t->signal.emit(asio::cancellation_type::all);
      }
    }
  }

 private:
  static std::string describe(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return x.what();
    } catch (...) {
      return "unknown failure";
    }
  }

  struct SlotState {
    asio::cancellation_signal signal;
    bool done = false;
  };
  struct Shared {
    Shared(asio::any_io_executor ex, std::size_t capacity) : strand(ex), results(ex, capacity) {}
    asio::any_io_executor strand;
    std::vector<std::unique_ptr<SlotState>> tasks;
    asio::experimental::channel<void(asio::error_code, std::shared_ptr<Finished>)> results;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace vrax::upstream::detail
