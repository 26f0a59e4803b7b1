#include "tests/e2e/udp_echo.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace e2e {

namespace {

sockaddr_in endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

std::string address_text(const sockaddr_in& a) {
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &a.sin_addr, text.data(), text.size());
  return text.data();
}

bool bind_to(int fd, const std::string& address, std::uint16_t port) {
  const auto a = endpoint(address, port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool readable(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
}

}  // namespace

int socket_in(const std::string& ns, int type) {
  int fd = -1;
  std::thread([&] {
    const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (entered) fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  }).join();
  return fd;
}

// ---- UdpEchoServer ----

UdpEchoServer::UdpEchoServer(const std::string& ns, const std::string& address, std::uint16_t port,
                             std::size_t record_limit)
    : fd_(socket_in(ns, SOCK_DGRAM)), record_limit_(record_limit) {
  if (fd_ < 0) return;
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int buffer = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (!bind_to(fd_, address, port)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

UdpEchoServer::~UdpEchoServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void UdpEchoServer::serve() {
  std::array<char, 65536> buffer{};
  while (!stop_) {
    if (!readable(fd_, std::chrono::milliseconds(50))) continue;
    // Everything queued, then wait again: a poll per datagram would cap a
    // benchmark's rate here.
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const auto n =
          ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) break;
      ++received_;
      if (record_limit_ > 0) {
        std::lock_guard lock(mutex_);
        if (sources_.size() < record_limit_) {
          sources_.push_back(address_text(from));
          payloads_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
      }
      ::sendto(fd_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), from_len);
    }
  }
}

std::set<std::string> UdpEchoServer::source_addresses() const {
  std::lock_guard lock(mutex_);
  return {sources_.begin(), sources_.end()};
}

std::vector<std::string> UdpEchoServer::payloads() const {
  std::lock_guard lock(mutex_);
  return payloads_;
}

// ---- UdpApp ----

UdpApp::UdpApp(const std::string& ns, std::uint16_t port) : fd_(socket_in(ns, SOCK_DGRAM)) {
  if (fd_ >= 0 && !bind_to(fd_, "0.0.0.0", port)) {
    ::close(fd_);
    fd_ = -1;
  }
}

UdpApp::~UdpApp() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t UdpApp::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool UdpApp::send(const std::string& address, std::uint16_t port, const std::string& payload) {
  const auto to = endpoint(address, port);
  return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(payload.size());
}

std::optional<std::string> UdpApp::receive(std::chrono::milliseconds within) {
  if (!readable(fd_, within)) return std::nullopt;
  std::array<char, 65536> buffer{};
  const auto n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

bool UdpApp::echo(const std::string& address, std::uint16_t port, const std::string& payload, int tries,
                  std::chrono::milliseconds each) {
  for (int i = 0; i < tries; ++i) {
    if (!send(address, port, payload)) continue;
    const auto deadline = std::chrono::steady_clock::now() + each;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto got = receive(left);
      if (got && *got == payload) return true;
    }
  }
  return false;
}

}  // namespace e2e
