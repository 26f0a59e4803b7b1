// Driving coroutines from a test body. run and spawn leave other work on the
// context (scripted servers, timers) pending; run_all runs the context dry.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

namespace support {

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// spawn starts `task`; its value lands in `out`. An exception the coroutine
// lets out is rethrown from the context's run call.
template <typename T>
void spawn(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(io, store(std::move(task), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// run drives `io` one handler at a time until `task` ends, and returns its
// value.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  spawn(io, std::move(task), out);
  while (!out) {
    if (io.stopped()) io.restart();  // an earlier run may have drained it
    io.run_one();
  }
  return std::move(*out);
}

// run_all drives `io` until it has no work left, and returns `task`'s value.
template <typename T>
T run_all(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  spawn(io, std::move(task), out);
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace support
