// A running proxy port on loopback with real rules, a fake-IP table and
// fake tunnels, plus blocking client helpers for the tests.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bin/vrax-client/direct/inbound_context.hpp"
#include "tests/vrax-client/fake_tunnels.hpp"

namespace inbound_test {

// Rules: blocked.test -> block; localhost, direct.test -> direct; everything
// else through "default". Fake IPs: 198.18.0.5 is "localhost".
class ProxyPort {
 public:
  explicit ProxyPort(std::optional<std::string> fallback = std::nullopt, std::uint64_t zero_rtt_max = 1024,
                     const char* bind = "127.0.0.1");
  ~ProxyPort();

  std::uint16_t port() const { return port_; }
  FakeTunnels& tunnels() { return *tunnels_; }
  vrax::inbound::InboundContext& context() { return *context_; }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::shared_ptr<FakeTunnels> tunnels_;
  std::shared_ptr<vrax::inbound::InboundContext> context_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// Blocking client side.
asio::ip::tcp::socket connect_to(asio::io_context& io, std::uint16_t port, const char* from = "127.0.0.1");
void send_all(asio::ip::tcp::socket& s, vrax::ByteSpan data);
inline void send_all(asio::ip::tcp::socket& s, std::string_view text) { send_all(s, vrax::as_bytes(text)); }
// read_exactly: n bytes, fewer only when the peer closes first.
vrax::Bytes read_exactly(asio::ip::tcp::socket& s, std::size_t n);
// read_to_end: everything until the peer closes (or 10 s pass).
vrax::Bytes read_to_end(asio::ip::tcp::socket& s);

// ClosedExchange: what a connection got back before the port closed it, and
// what the port wrote to stderr meanwhile.
struct ClosedExchange {
  vrax::Bytes reply;
  std::string logged;
};
// exchange_until_close connects, writes `request` (then half-closes when
// asked), reads until the port closes and lets the log line follow the close.
ClosedExchange exchange_until_close(asio::io_context& io, std::uint16_t port, vrax::ByteSpan request, bool half_close);

// run_command: the command's standard output.
std::string run_command(const std::string& command);

}  // namespace inbound_test

namespace inbound_test {

// WebServer: python3's http.server on 127.0.0.1 serving a directory that
// holds big.bin (4 MiB of pseudo-random bytes).
class WebServer {
 public:
  WebServer();
  ~WebServer();
  std::uint16_t port() const { return port_; }
  const std::string& big_sha256() const { return sha_; }

 private:
  std::string dir_;
  std::string sha_;
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

// EchoServers: TCP (reads to EOF, then answers "got N bytes" and closes)
// and UDP (sends every datagram back) on 127.0.0.1.
class EchoServers {
 public:
  EchoServers();
  ~EchoServers();
  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t udp_port() const { return udp_port_; }

 private:
  asio::io_context io_;
  std::uint16_t tcp_port_ = 0, udp_port_ = 0;
  std::thread thread_;
};

}  // namespace inbound_test
