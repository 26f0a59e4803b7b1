// The UDP load of the lab benchmarks: one application socket that keeps a
// window of datagrams in flight to an echo server, straight (captured by TUN
// or on the kernel's own path) or through a SOCKS5 UDP ASSOCIATE relay, and
// measures the echoes: rate, loss and round-trip times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vrax::bench {

struct UdpTarget {
  std::string address;
  std::uint16_t port = 0;
};

struct UdpLoadSettings {
  std::size_t payload = 1200;
  int window = 32;  // datagrams in flight
  double seconds = 10;
};

struct UdpLoadResult {
  std::uint64_t sent = 0;
  std::uint64_t echoed = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  bool ok = true;  // false: the path could not be set up
  std::string why_not;

  double per_second() const { return seconds > 0 ? static_cast<double>(echoed) / seconds : 0; }
  std::uint64_t lost() const { return sent - echoed; }
};

// SocksRelay: where a SOCKS5 UDP ASSOCIATE on `port` of 127.0.0.1 in the
// load's namespace lets the socket send; empty: send straight to the target.
struct SocksRelay {
  std::uint16_t port = 0;
};

// udp_echo_load runs the load from namespace `ns` against `target`.
UdpLoadResult udp_echo_load(const std::string& ns, UdpTarget target, std::optional<SocksRelay> socks,
                            const UdpLoadSettings& settings);

}  // namespace vrax::bench
