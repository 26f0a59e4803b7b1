// A loopback TCP server that sends back every byte it reads and, after the
// peer's FIN, finishes sending and closes: both directions of a relay at once.
#pragma once

#include <asio/io_context.hpp>

#include <cstdint>
#include <thread>

namespace e2e {

class mirror_server {
 public:
  mirror_server();
  ~mirror_server();
  mirror_server(const mirror_server&) = delete;
  mirror_server& operator=(const mirror_server&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace e2e
