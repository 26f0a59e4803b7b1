#include "bin/vrax-client/mixed_inbound/mixed_inbound.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <optional>

#include "bin/vrax-client/http_connect/http_server.hpp"
#include "bin/vrax-client/mixed_inbound/backoff_table.hpp"
#include "bin/vrax-client/socks/socks_server.hpp"
#include "platform/error_class.hpp"
#include "vrax-core/output.hpp"
#include "vrax-routing/lib/route_log.hpp"

namespace vrax::inbound {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto classify_deadline = 2s;
constexpr auto accept_retry_delay = 100ms;

enum class Class { Socks5, Http, Closed, Unclassified };

SocketAddress to_socket_address(const tcp::endpoint& endpoint) {
  const auto a = endpoint.address();
  if (a.is_v4()) return {IpAddress{Ipv4{a.to_v4().to_bytes()}}, endpoint.port()};
  return {IpAddress{Ipv6{a.to_v6().to_bytes()}}, endpoint.port()};
}

Class class_of(const asio::error_code& ec, std::size_t n, std::uint8_t first) {
  if (ec == asio::error::eof || (!ec && n == 0) || platform::is_socket_shut_down(ec)) return Class::Closed;
  if (ec) return Class::Unclassified;
  if (first == 0x05) return Class::Socks5;
  if (first >= 'A' && first <= 'Z') return Class::Http;
  return Class::Unclassified;
}

// classify_now: most clients send before the connection is accepted, so a
// peek that does not wait usually answers without arming the deadline.
std::optional<Class> classify_now(tcp::socket& socket) {
  std::array<std::uint8_t, 1> first{};
  asio::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return std::nullopt;
  const auto n = socket.receive(asio::buffer(first), tcp::socket::message_peek, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  return class_of(ec, n, first[0]);
}

asio::awaitable<Class> classify(tcp::socket& socket) {
  if (const auto now = classify_now(socket)) co_return *now;
  std::array<std::uint8_t, 1> first{};
  auto raced = co_await (socket.async_receive(asio::buffer(first), tcp::socket::message_peek, nothrow) ||
                         sleep_for(classify_deadline));
  if (raced.index() == 1) co_return Class::Unclassified;
  auto [ec, n] = std::get<0>(raced);
  co_return class_of(ec, n, first[0]);
}

void report(const InboundError& error) {
  if (is_quiet_error(error) && !routing::verbose_routes_enabled()) return;
  write_stderr_line("client conn ended: " + error.to_string());
}

}  // namespace

asio::awaitable<void> handle_connection(tcp::socket socket, SocketAddress peer,
                                        std::shared_ptr<const InboundContext> context) {
  const auto started = Clock::now();
  if (context->backoff && context->backoff->is_blocked(peer.ip, started)) co_return;
  if (context->active && !context->active->load()) co_return;

  const auto kind = co_await classify(socket);
  if (kind == Class::Closed) co_return;
  if (kind == Class::Unclassified) {
    if (context->backoff) {
      if (auto warning = context->backoff->record_error(peer.ip, Clock::now())) write_stderr_line(*warning);
    }
    co_return;
  }
  // Not a conditional expression: g++ 12 mishandles co_await inside one.
  HandlerResult result;
  if (kind == Class::Socks5) {
    result = co_await serve_socks5(socket, peer, *context, started);
  } else {
    result = co_await serve_http(socket, *context);
  }
  if (!result) report(result.error());
}

asio::awaitable<std::error_code> run_mixed_inbound(tcp::acceptor& listener,
                                                   std::shared_ptr<const InboundContext> context) {
  bool out_of_resources = false;  // warned for the current shortage
  for (;;) {
    auto strand = asio::make_strand(listener.get_executor());
    tcp::socket socket(strand);
    auto [ec] = co_await listener.async_accept(socket, nothrow);
    if (ec) {
      // A flood of connections that uses up the descriptors must not end the
      // proxy port: the pending connections wait in the backlog until some
      // close.
      const auto failure = platform::classify_accept_error(ec);
      if (failure == platform::AcceptFailure::ListenerBroken) co_return ec;
      if (failure == platform::AcceptFailure::OutOfResources) {
        if (!out_of_resources)
          write_stderr_line("warn: mixed inbound: cannot accept (" + platform::display_os_error(ec) +
                            "); retrying every 100 ms");
        out_of_resources = true;
        co_await sleep_for(accept_retry_delay);
      }
      continue;
    }
    out_of_resources = false;
    asio::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // already gone
    asio::co_spawn(strand, handle_connection(std::move(socket), to_socket_address(peer), context),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& what) {
                       write_stderr_line(std::string("client conn ended: ") + what.what());
                     } catch (...) {
                       write_stderr_line("client conn ended: unknown failure");
                     }
                   });
  }
}

}  // namespace vrax::inbound
