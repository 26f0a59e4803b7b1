// run drives one coroutine to its end on `io`, leaving other work (scripted
// servers) pending.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

namespace dns_test {

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) error = e;
    else out = std::move(v);
  });
  while (!out && !error) {
    if (io.stopped()) io.restart();  // an earlier run may have drained it
    io.run_one();
  }
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace dns_test
