// Both ends of UDP in the namespace lab: an echo server that remembers who
// sent to it, and a plain application socket that knows nothing of a proxy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// socket_in: a socket of `type` made inside network namespace `ns` (it stays
// there whichever thread uses it); -1 when the namespace cannot be entered.
int socket_in(const std::string& ns, int type);

// UdpEchoServer answers every datagram with its payload, from a thread of its
// own, and records the source and payload of the first `record_limit`.
class UdpEchoServer {
 public:
  UdpEchoServer(const std::string& ns, const std::string& address, std::uint16_t port,
                std::size_t record_limit = 100'000);
  ~UdpEchoServer();
  UdpEchoServer(const UdpEchoServer&) = delete;
  UdpEchoServer& operator=(const UdpEchoServer&) = delete;

  bool listening() const { return fd_ >= 0; }
  std::uint64_t received() const { return received_; }
  // source_addresses: the distinct addresses datagrams came from, without ports.
  std::set<std::string> source_addresses() const;
  // payloads: the payloads received, in order of arrival.
  std::vector<std::string> payloads() const;

 private:
  void serve();

  int fd_ = -1;
  std::size_t record_limit_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> sources_;
  std::vector<std::string> payloads_;
  std::thread thread_;
};

// UdpApp: an application's UDP socket in a namespace, bound to `port` (0: the
// kernel picks), with blocking sends and receives that give up after a while.
class UdpApp {
 public:
  UdpApp(const std::string& ns, std::uint16_t port = 0);
  ~UdpApp();
  UdpApp(const UdpApp&) = delete;
  UdpApp& operator=(const UdpApp&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const;
  bool send(const std::string& address, std::uint16_t port, const std::string& payload);
  // receive: the next datagram's payload, or nothing within `within`.
  std::optional<std::string> receive(std::chrono::milliseconds within);
  // echo sends `payload` and waits for the same payload back; tries `tries`
  // times, `each` apart, since the first datagram of a flow may be dropped
  // while its path comes up.
  bool echo(const std::string& address, std::uint16_t port, const std::string& payload, int tries = 5,
            std::chrono::milliseconds each = std::chrono::milliseconds(2000));

 private:
  int fd_ = -1;
};

}  // namespace e2e
