// Both ends of the traffic the proxy benchmarks push through a proxy: a
// source that answers each connection with as many bytes as it is asked for
// (8-byte big-endian count) and then closes, or, with `hold_open` in the
// count, keeps the connection open until the client closes; and client tasks
// that connect either straight to a port (stunnel), through SOCKS5 or
// through HTTP CONNECT.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace vrax::bench {

inline constexpr std::uint64_t hold_open = std::uint64_t{1} << 63;

class ByteSource {
 public:
  // address: where it listens (loopback unless a lab gives it another).
  explicit ByteSource(asio::ip::address_v4 address = asio::ip::address_v4::loopback());
  ~ByteSource();
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop();
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct ProxyPath {
  std::uint16_t port = 0;
  bool socks5 = true;         // false: the port forwards straight to the source
  bool http_connect = false;  // an HTTP CONNECT proxy instead of SOCKS5
  // host: where `port` listens; target: the source's address as the proxy is
  // asked for it.
  asio::ip::address_v4 host = asio::ip::address_v4::loopback();
  asio::ip::address_v4 target = asio::ip::address_v4::loopback();
};

// open_flow connects through the path to the source and asks for `count`
// bytes; empty on any failure.
asio::awaitable<std::optional<asio::ip::tcp::socket>> open_flow(ProxyPath path, std::uint16_t source_port,
                                                                std::uint64_t count);

// drain reads until the source closes; returns the bytes read.
asio::awaitable<std::uint64_t> drain(asio::ip::tcp::socket& socket);

// The loads the benchmarks run, each on an io_context of its own.
struct LoadRun {
  std::uint64_t done = 0;  // bytes received, or connections completed
  std::uint64_t failures = 0;
  double seconds = 0;
};

// download: `streams` parallel downloads of bytes / streams each.
LoadRun download(ProxyPath path, std::uint16_t source_port, std::uint64_t bytes, std::size_t streams);

// short_connections: open, 1 KiB answer, close, with 16 in flight, until
// `seconds` have passed.
LoadRun short_connections(ProxyPath path, std::uint16_t source_port, double seconds);

// hold_connections opens `count` flows, `workers` at a time, that each take a
// 1 KiB answer and then stay open; they close when the returned sockets go,
// which must be before ctx.
std::vector<asio::ip::tcp::socket> hold_connections(asio::io_context& ctx, ProxyPath path, std::uint16_t source_port,
                                                    std::size_t count, int workers);

}  // namespace vrax::bench
