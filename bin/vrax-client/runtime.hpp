// Runtime: the process's asynchronous runtime. One io_context run by one
// worker thread per logical processor, and a separate pool for blocking work
// (child processes, blocking connects, file reads). Every task may run on any
// worker, so shared handles must be safe for concurrent use.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vrax::client {

class Runtime {
 public:
  // create starts the threads; the error is the reason they could not start.
  static std::expected<std::unique_ptr<Runtime>, std::string> create();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // request_exit asks the process to end with `status`; the first request
  // decides. Safe from any thread.
  void request_exit(int status);
  // wait_for_exit blocks the calling thread until an exit is requested.
  int wait_for_exit();

 private:
  explicit Runtime(std::size_t blocking_threads);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;

  std::mutex exit_mutex_;
  std::condition_variable exit_requested_;
  std::optional<int> exit_status_;
};

}  // namespace vrax::client
