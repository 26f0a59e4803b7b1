/*
 * Measures UDP echo throughput, loss and round trip from a socket inside a namespace, either
 * straight to the target or through a SOCKS5 relay. A first burst fills the window, and from then
 * on each valid echo triggers the next datagram until the deadline. The send time travels inside
 * the payload, so no table of outstanding datagrams is needed. After the deadline late echoes are
 * collected before the percentiles are taken.
 */
#include "bench/tun_lab/udp_load.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "tests/e2e/udp_echo.hpp"

namespace vrax::bench {

namespace {

using Clock = std::chrono::steady_clock;
// A datagram whose echo has not come back within this is counted lost, and
// the window is filled again.
constexpr int lost_after_ms = 200;
constexpr std::size_t socks_header = 10;  // RSV, FRAG, ATYP 1, IPv4, port

// Address and port are stored in network byte order, so they can be copied byte for byte into a
// SOCKS5 header.
sockaddr_in endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// Owns one descriptor and closes it on every return path; a negative value means there is none.
// Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sends one request and reads exactly in_size bytes, looping because a stream may deliver a reply
// in pieces. A short send, an error or a peer that closes early gives false. MSG_NOSIGNAL turns a
// closed connection into an error instead of a SIGPIPE.
bool exchange(int fd, const std::vector<std::uint8_t>& out, std::size_t in_size, std::vector<std::uint8_t>& in) {
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
  in.assign(in_size, 0);
  std::size_t have = 0;
  while (have < in_size) {
    const auto n = ::recv(fd, in.data() + have, in_size - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// associate: the SOCKS5 greeting and UDP ASSOCIATE on `control` (connected
// to the proxy port); the relay's address, with 0.0.0.0 read as loopback.
std::optional<sockaddr_in> associate(int control) {
  std::vector<std::uint8_t> reply;
  // Offers one method, 0 (no authentication), and the proxy has to choose it.
  if (!exchange(control, {5, 1, 0}, 2, reply) || reply[1] != 0) return std::nullopt;
  if (!exchange(control, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, 10, reply) || reply[1] != 0 || reply[3] != 1)
    return std::nullopt;
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, reply.data() + 4, 4);
  std::memcpy(&relay.sin_port, reply.data() + 8, 2);
  if (relay.sin_addr.s_addr == htonl(INADDR_ANY)) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return relay;
}

double percentile(std::vector<std::uint32_t>& values, double p) {
  if (values.empty()) return 0;
  // The index is rounded down: for 10 values and p = 0.50, 4.5 becomes 4, the fifth smallest.
  // nth_element only reorders the values, so the same vector can be used for the next percentile.
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace

UdpLoadResult udp_echo_load(const std::string& ns, UdpTarget target, std::optional<SocksRelay> socks,
                            const UdpLoadSettings& settings) {
  UdpLoadResult result;
  const Fd udp(e2e::socket_in(ns, SOCK_DGRAM));
  // Stays open until the function returns, because a SOCKS5 relay ends with the TCP connection
  // that asked for it.
  const Fd control(socks ? e2e::socket_in(ns, SOCK_STREAM) : -1);
  if (udp.get() < 0) return {.ok = false, .why_not = "no socket in " + ns};
  const int buffer = 4 << 20;
  ::setsockopt(udp.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

  const sockaddr_in to_target = endpoint(target.address, target.port);
  sockaddr_in to = to_target;
  std::vector<std::uint8_t> datagram;
  if (socks) {
    const auto proxy = endpoint("127.0.0.1", socks->port);
    const auto local = endpoint("127.0.0.1", 0);
    if (::connect(control.get(), reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0 ||
        ::bind(udp.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
      return {.ok = false, .why_not = "no connection to the proxy port"};
    const auto relay = associate(control.get());
    if (!relay) return {.ok = false, .why_not = "UDP ASSOCIATE refused"};
    to = *relay;
    datagram = {0, 0, 0, 1};
    datagram.resize(socks_header);
    std::memcpy(datagram.data() + 4, &to_target.sin_addr, 4);
    std::memcpy(datagram.data() + 8, &to_target.sin_port, 2);
  }
  // 0 on the direct path and 10 through SOCKS5; echoes from the relay carry a header of the same
  // length.
  const std::size_t header = datagram.size();
  // At least 16 bytes, for the sequence number and the send time. A payload of 1200 makes 1210
  // bytes through SOCKS5.
  datagram.resize(header + std::max<std::size_t>(settings.payload, 16), 0x5a);

  std::uint64_t sequence = 0;
  auto send_one = [&] {
    const auto now = Clock::now().time_since_epoch().count();
    std::memcpy(datagram.data() + header, &sequence, 8);
    std::memcpy(datagram.data() + header + 8, &now, 8);
    // A datagram the kernel refuses is not counted as sent, so it does not show up as loss.
    if (::sendto(udp.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(datagram.size())) {
      ++sequence;
      ++result.sent;
    }
  };

  std::vector<std::uint32_t> rtts;
  rtts.reserve(1 << 20);
  std::vector<std::uint8_t> in(65536);
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds));
  for (int i = 0; i < settings.window; ++i) send_one();
  while (Clock::now() < deadline) {
    pollfd p{udp.get(), POLLIN, 0};
    // Each wait starts afresh, so the window is refilled only after 200 ms without anything to
    // read.
    if (::poll(&p, 1, lost_after_ms) != 1) {
      for (int i = 0; i < settings.window; ++i) send_one();
      continue;
    }
    while (true) {
      const auto n = ::recv(udp.get(), in.data(), in.size(), MSG_DONTWAIT);
      if (n < 0) break;
      if (static_cast<std::size_t>(n) < header + 16) continue;
      Clock::rep sent_at = 0;
      std::memcpy(&sent_at, in.data() + header + 8, 8);
      const auto rtt = Clock::now().time_since_epoch().count() - sent_at;
      // Sampling stops at the reserved capacity, so the vector never reallocates during the run;
      // further echoes are still counted.
      if (rtts.size() < rtts.capacity())
        rtts.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration(rtt)).count()));
      ++result.echoed;
      if (Clock::now() < deadline) send_one();
    }
  }
  // Taken before the wait for late echoes, which would otherwise lower the rate.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Late echoes still count as echoed, not lost.
  for (pollfd p{udp.get(), POLLIN, 0}; ::poll(&p, 1, lost_after_ms) == 1;)
    while (::recv(udp.get(), in.data(), in.size(), MSG_DONTWAIT) >= 0) ++result.echoed;
  // The late drain counts whatever arrives, duplicates included. The cap keeps sent - echoed, an
  // unsigned subtraction in the caller, from wrapping.
  result.echoed = std::min(result.echoed, result.sent);
  result.p50_us = percentile(rtts, 0.50);
  result.p99_us = percentile(rtts, 0.99);
  return result;
}

}  // namespace vrax::bench
