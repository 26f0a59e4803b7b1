#include "bench/inbound/load.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace vrax::bench {

namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t source_chunk = 256 * 1024;

const std::vector<std::uint8_t>& source_bytes() {
  static const std::vector<std::uint8_t> bytes(source_chunk, 0x5a);
  return bytes;
}

asio::awaitable<void> serve(tcp::socket socket) {
  std::array<std::uint8_t, 8> header{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), nothrow);
  if (ec) co_return;
  std::uint64_t count = 0;
  for (auto b : header) count = count << 8 | b;
  const bool hold = (count & hold_open) != 0;
  count &= ~hold_open;
  const auto& data = source_bytes();
  while (count > 0) {
    const std::size_t now = count < data.size() ? static_cast<std::size_t>(count) : data.size();
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(data.data(), now), nothrow);
    if (wec) co_return;
    count -= now;
  }
  if (!hold) socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<std::uint8_t, 64> rest{};
  for (;;) {
    auto [rec, r] = co_await socket.async_read_some(asio::buffer(rest), nothrow);
    if (rec) co_return;
  }
}

}  // namespace

ByteSource::ByteSource(asio::ip::address_v4 address) : acceptor_(ctx_) {
  acceptor_.open(tcp::v4());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind({address, 0});
  acceptor_.listen(4096);
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ctx_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { ctx_.run(); });
}

ByteSource::~ByteSource() {
  ctx_.stop();
  thread_.join();
}

asio::awaitable<void> ByteSource::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // EMFILE and the like: keep serving the others
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(ctx_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<std::optional<tcp::socket>> open_flow(ProxyPath path, std::uint16_t source_port, std::uint64_t count) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({path.host, path.port}, nothrow);
  if (ec) co_return std::nullopt;
  socket.set_option(tcp::no_delay(true), ec);
  if (path.http_connect) {
    const std::string authority = path.target.to_string() + ":" + std::to_string(source_port);
    const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(request), nothrow);
    if (wec) co_return std::nullopt;
    // The source answers only once asked, so nothing follows the head yet.
    std::string head;
    auto [rec, r] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", nothrow);
    if (rec || head.find(" 200 ") == std::string::npos) co_return std::nullopt;
  } else if (path.socks5) {
    // One step at a time, as curl does: not every SOCKS5 server reads a
    // pipelined greeting and request.
    const std::array<std::uint8_t, 3> greeting{5, 1, 0};
    auto [gec, g] = co_await asio::async_write(socket, asio::buffer(greeting), nothrow);
    if (gec) co_return std::nullopt;
    std::array<std::uint8_t, 2> method{};
    auto [mec, m] = co_await asio::async_read(socket, asio::buffer(method), nothrow);
    if (mec || method[0] != 5 || method[1] != 0) co_return std::nullopt;
    const auto target = path.target.to_bytes();
    // CONNECT to an IPv4 address.
    std::array<std::uint8_t, 10> request{5, 1, 0, 1};
    std::copy(target.begin(), target.end(), request.begin() + 4);
    request[8] = static_cast<std::uint8_t>(source_port >> 8);
    request[9] = static_cast<std::uint8_t>(source_port);
    auto [qec, q] = co_await asio::async_write(socket, asio::buffer(request), nothrow);
    if (qec) co_return std::nullopt;
    std::array<std::uint8_t, 4> head{};
    auto [hec, h] = co_await asio::async_read(socket, asio::buffer(head), nothrow);
    if (hec || head[0] != 5 || head[1] != 0) co_return std::nullopt;
    std::size_t rest = 0;
    if (head[3] == 1) rest = 4 + 2;
    else if (head[3] == 4) rest = 16 + 2;
    else co_return std::nullopt;
    std::array<std::uint8_t, 18> bound{};
    auto [bec, b] = co_await asio::async_read(socket, asio::buffer(bound.data(), rest), nothrow);
    if (bec) co_return std::nullopt;
  }
  std::array<std::uint8_t, 8> ask{};
  for (std::size_t i = 0; i < ask.size(); ++i) ask[i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
  auto [aec, a] = co_await asio::async_write(socket, asio::buffer(ask), nothrow);
  if (aec) co_return std::nullopt;
  co_return std::move(socket);
}

asio::awaitable<std::uint64_t> drain(tcp::socket& socket) {
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
    total += n;
    if (ec) co_return total;
  }
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

LoadRun download(ProxyPath path, std::uint16_t source_port, std::uint64_t bytes, std::size_t streams) {
  asio::io_context ctx;
  LoadRun r;
  for (std::size_t i = 0; i < streams; ++i)
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto flow = co_await open_flow(path, source_port, bytes / streams);
          if (flow) r.done += co_await drain(*flow);
          else ++r.failures;
        },
        asio::detached);
  const auto start = std::chrono::steady_clock::now();
  ctx.run();
  r.seconds = seconds_since(start);
  return r;
}

LoadRun short_connections(ProxyPath path, std::uint16_t source_port, double seconds) {
  asio::io_context ctx;
  LoadRun r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (int worker = 0; worker < 16; ++worker)
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          while (std::chrono::steady_clock::now() < deadline) {
            auto flow = co_await open_flow(path, source_port, 1024);
            if (flow && co_await drain(*flow) == 1024) ++r.done;
            else ++r.failures;
          }
        },
        asio::detached);
  const auto start = std::chrono::steady_clock::now();
  ctx.run();
  r.seconds = seconds_since(start);
  return r;
}

std::vector<tcp::socket> hold_connections(asio::io_context& ctx, ProxyPath path, std::uint16_t source_port,
                                          std::size_t count, int workers) {
  std::vector<tcp::socket> held;
  std::size_t next = 0;
  for (int worker = 0; worker < workers; ++worker)
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          while (next < count) {
            ++next;
            auto flow = co_await open_flow(path, source_port, 1024 | hold_open);
            if (!flow) continue;
            std::array<std::uint8_t, 1024> answer{};
            auto [ec, n] = co_await asio::async_read(*flow, asio::buffer(answer), nothrow);
            if (!ec) held.push_back(std::move(*flow));
          }
        },
        asio::detached);
  ctx.run();
  return held;
}

}  // namespace vrax::bench
