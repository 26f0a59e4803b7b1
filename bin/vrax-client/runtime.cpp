#include "bin/vrax-client/runtime.hpp"

#include <algorithm>
#include <exception>

namespace vrax::client {

namespace {

// Blocking work is short and rare (route commands, gateway discovery), but a
// slow child process must not hold up the others.
constexpr std::size_t blocking_threads = 16;

}  // namespace

Runtime::Runtime(std::size_t blocking) : keep_running_(io_.get_executor()), blocking_(blocking) {}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create() {
  try {
    std::unique_ptr<Runtime> runtime(new Runtime(blocking_threads));
    const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([io = &runtime->io_] { io->run(); });
    }
    return runtime;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Runtime::~Runtime() {
  keep_running_.reset();
  io_.stop();
  for (auto& w : workers_) w.join();
  blocking_.stop();
  blocking_.join();
}

void Runtime::request_exit(int status) {
  {
    std::lock_guard lock(exit_mutex_);
    if (exit_status_) return;
    exit_status_ = status;
  }
  exit_requested_.notify_all();
}

int Runtime::wait_for_exit() {
  std::unique_lock lock(exit_mutex_);
  exit_requested_.wait(lock, [this] { return exit_status_.has_value(); });
  return *exit_status_;
}

}  // namespace vrax::client
