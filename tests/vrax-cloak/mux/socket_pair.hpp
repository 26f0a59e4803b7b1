// A connected pair of loopback TCP sockets, and a byte_stream over one of
// them, so the multiplexer runs over a real socket in tests.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <utility>

#include "vrax-cloak/byte_stream.hpp"

namespace mux_test {

// Opens a TCP connection to itself over loopback and wraps one end as a ByteStream whose reads and
// writes are coroutines. Port 0 lets the system pick a free port, and the blocking connect can
// come before accept on one thread because the kernel completes it from the listen backlog.
// Nagle's delay is turned off on both ends so small writes leave at once. Setup failures throw,
// while the stream's operations return their errors as values.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> socket_pair(asio::io_context& ctx) {
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(ctx), b(ctx);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  a.set_option(asio::ip::tcp::no_delay(true));
  b.set_option(asio::ip::tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

class SocketStream : public vrax::cloak::ByteStream {
 public:
  explicit SocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<std::expected<void, vrax::IoError>> read_exact(std::span<std::uint8_t> into) override {
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(into.data(), into.size()),
                                             asio::experimental::as_tuple(asio::use_awaitable));
    // End of stream counts as an error even when part of the span was filled.
    if (ec) co_return std::unexpected(vrax::io_error(ec, ec == asio::error::eof ? "early eof" : ""));
    co_return std::expected<void, vrax::IoError>{};
  }
  asio::awaitable<std::expected<void, vrax::IoError>> write_all(vrax::ByteSpan data) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(vrax::io_error(ec));
    co_return std::expected<void, vrax::IoError>{};
  }
  void close() override {
    asio::error_code ignored;
    // The overload taking an error code keeps a failing close from throwing.
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace mux_test
