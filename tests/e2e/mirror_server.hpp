// A loopback TCP server that sends back every byte it reads and, after the
// peer's FIN, finishes sending and closes: both directions of a relay at once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace e2e {

class MirrorServer {
 public:
  MirrorServer();
  ~MirrorServer();
  MirrorServer(const MirrorServer&) = delete;
  MirrorServer& operator=(const MirrorServer&) = delete;
  std::uint16_t port() const { return port_; }

  // Connections that have ended, however they ended.
  int ended() const;
  bool wait_until_ended(int count, std::chrono::milliseconds within);

 private:
  asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor);
  void count_end();

  asio::io_context io_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int ended_ = 0;
  std::thread thread_;
};

}  // namespace e2e
