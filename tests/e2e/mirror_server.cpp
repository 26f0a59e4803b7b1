#include "tests/e2e/mirror_server.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace e2e {

namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> mirror(tcp::socket s) {
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    auto [read_error, n] = co_await s.async_read_some(asio::buffer(buffer), nothrow);
    if (read_error) break;
    auto [write_error, written] = co_await asio::async_write(s, asio::buffer(buffer.data(), n), nothrow);
    if (write_error) co_return;
  }
  asio::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> MirrorServer::accept_loop(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(nothrow);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), mirror(std::move(s)), [this](std::exception_ptr) { count_end(); });
  }
}

int MirrorServer::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool MirrorServer::wait_until_ended(int count, std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, within, [&] { return ended_ >= count; });
}

void MirrorServer::count_end() {
  std::lock_guard lock(mutex_);
  ++ended_;
  changed_.notify_all();
}

MirrorServer::MirrorServer() {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(std::move(acceptor)), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

MirrorServer::~MirrorServer() {
  io_.stop();
  thread_.join();
}

}  // namespace e2e
