#include "vrax-dns/resolver/dns_service.hpp"

#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <vector>

#include "platform/error_class.hpp"
#include "vrax-core/output.hpp"

namespace vrax::dns {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t max_tcp_query = 8192;

// InFlight counts a bounded resource for as long as the guard lives.
class InFlight {
 public:
  static std::optional<InFlight> enter(std::shared_ptr<std::atomic<std::size_t>> count, std::size_t limit) {
    if (count->fetch_add(1) >= limit) {
      count->fetch_sub(1);
      return std::nullopt;
    }
    return InFlight(std::move(count));
  }
  InFlight(InFlight&& other) noexcept : count_(std::move(other.count_)) {}
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  explicit InFlight(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

asio::awaitable<void> answer_after_lookup(std::shared_ptr<udp::socket> socket, std::shared_ptr<const Resolver> resolver,
                                          Bytes query, DnsQuestion question, udp::endpoint client, InFlight) {
  auto response = co_await resolver->real_answer(query, std::move(question));
  co_await socket->async_send_to(asio::buffer(response), client, nothrow);  // send errors are the client's loss
}

// receive_loop ends only with a receive error.
asio::awaitable<std::error_code> receive_loop(std::shared_ptr<udp::socket> socket,
                                              const std::shared_ptr<const Resolver>& resolver,
                                              const DnsServiceLimits& limits,
                                              const std::shared_ptr<std::atomic<std::size_t>>& pending) {
  // One byte more than the largest query: a datagram that fills it was cut
  // short by the receive (Linux reports no error for that) and is dropped,
  // never answered from its first bytes.
  std::vector<std::uint8_t> buffer(limits.max_udp_query + 1);
  std::error_code ec;
  socket->non_blocking(true, ec);  // immediate answers are sent without waiting
  for (;;) {
    udp::endpoint client;
    auto [receive_ec, received] = co_await socket->async_receive_from(asio::buffer(buffer), client, nothrow);
    if (receive_ec == asio::error::message_size) continue;  // the same oversized datagram, where it is an error
    if (receive_ec) co_return receive_ec;
    if (received > limits.max_udp_query) continue;
    const ByteSpan message(buffer.data(), received);
    auto planned = resolver->plan(message);
    if (auto* answered = std::get_if<Answered>(&planned)) {
      if (*answered) socket->send_to(asio::buffer(**answered), client, 0, ec);
      continue;
    }
    auto slot = InFlight::enter(pending, limits.max_pending_lookups);
    if (!slot) continue;
    asio::co_spawn(
        socket->get_executor(),
        answer_after_lookup(socket, resolver, Bytes(message.begin(), message.end()),
                            std::move(std::get<NeedsRealAnswer>(planned).question), client, std::move(*slot)),
        asio::detached);
  }
}

template <typename Operation>
asio::awaitable<bool> within(std::chrono::milliseconds deadline, Operation operation) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto result = co_await (std::move(operation) || timer.async_wait(nothrow));
  if (result.index() != 0) co_return false;
  auto [ec, n] = std::get<0>(result);
  co_return !ec;
}

asio::awaitable<void> serve_connection(tcp::socket connection, std::shared_ptr<const Resolver> resolver,
                                       DnsServiceLimits limits, InFlight) {
  std::array<std::uint8_t, 2> prefix{};
  if (!co_await within(limits.tcp_read_deadline, asio::async_read(connection, asio::buffer(prefix), nothrow)))
    co_return;
  const std::size_t length = load_be16(prefix, 0);
  if (length == 0 || length > max_tcp_query) co_return;
  Bytes query(length);
  if (!co_await within(limits.tcp_read_deadline, asio::async_read(connection, asio::buffer(query), nothrow))) co_return;
  auto response = co_await resolver->handle_query(query);
  if (!response || response->size() > 0xffff) co_return;
  Bytes framed;
  framed.reserve(response->size() + 2);
  append_be16(framed, static_cast<std::uint16_t>(response->size()));
  append(framed, *response);
  co_await within(limits.tcp_read_deadline, asio::async_write(connection, asio::buffer(framed), nothrow));
}

}  // namespace

asio::awaitable<void> serve_dns_udp(udp::socket socket, std::shared_ptr<const Resolver> resolver,
                                    DnsServiceLimits limits) {
  auto shared = std::make_shared<udp::socket>(std::move(socket));
  auto pending = std::make_shared<std::atomic<std::size_t>>(0);
  asio::steady_timer pause(shared->get_executor());
  for (;;) {
    const auto ec = co_await receive_loop(shared, resolver, limits, pending);
    if (!shared->is_open()) co_return;  // closed on purpose: nothing left to restart on
    write_stderr_line("vrax-dns: UDP serve error (" + platform::display_os_error(ec) + "), restarting in 100 ms");
    pause.expires_after(limits.udp_restart_delay);
    co_await pause.async_wait(nothrow);
  }
}

asio::awaitable<void> serve_dns_tcp(tcp::acceptor listener, std::shared_ptr<const Resolver> resolver,
                                    DnsServiceLimits limits) {
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    auto [ec, connection] = co_await listener.async_accept(nothrow);
    if (ec) {
      if (!listener.is_open()) co_return;
      // A shortage of descriptors or a connection that failed before it was
      // ours: try again shortly rather than spin.
      if (platform::classify_accept_error(ec) != platform::AcceptFailure::ConnectionOnly) {
        pause.expires_after(limits.udp_restart_delay);
        co_await pause.async_wait(nothrow);
      }
      continue;
    }
    auto slot = InFlight::enter(open, limits.max_tcp_connections);
    if (!slot) continue;  // closed unanswered; the client retries
    asio::co_spawn(connection.get_executor(),
                   serve_connection(std::move(connection), resolver, limits, std::move(*slot)), asio::detached);
  }
}

}  // namespace vrax::dns
