#include "vrax-dns/lookup/direct_lookup.hpp"

#include <array>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/socket_options.hpp"
#include "vrax-dns/lookup/udp_query.hpp"
#include "vrax-dns/wire/dns_message.hpp"

namespace vrax::dns {
namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Datagrams longer than this are cut by the receive; the parse then decides.
constexpr std::size_t response_buffer_len = 1500;

DirectLookupError failure(DirectLookupError::Kind kind, const SocketAddress& server, std::string detail = {}) {
  return {kind, server.to_string(), std::move(detail)};
}

asio::awaitable<DirectLookupResult> ask_server(const SocketAddress& server, ByteSpan query, std::uint16_t id,
                                               std::uint16_t qtype, std::chrono::milliseconds wait,
                                               const std::string& device) {
  using Kind = DirectLookupError::Kind;
  auto executor = co_await asio::this_coro::executor;
  const auto endpoint = udp_endpoint(server);
  udp::socket socket(executor);
  std::error_code ec;
  // The local socket follows the server's family: a v4 socket cannot reach
  // an IPv6 resolver.
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(udp::endpoint(endpoint.protocol(), 0), ec);
  if (ec) co_return std::unexpected(failure(Kind::Socket, server, ec.message()));
  if (!device.empty()) {
    if (auto bound = platform::bind_to_device(socket.native_handle(), device); !bound)
      co_return std::unexpected(failure(Kind::Socket, server, bound.error().message()));
  }

  asio::steady_timer deadline(executor, wait);
  auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(query.data(), query.size()), endpoint, nothrow);
  if (send_ec) co_return std::unexpected(failure(Kind::Send, server, send_ec.message()));

  std::array<std::uint8_t, response_buffer_len> buffer;
  for (;;) {
    udp::endpoint from;
    auto result =
        co_await (socket.async_receive_from(asio::buffer(buffer), from, nothrow) || deadline.async_wait(nothrow));
    if (result.index() == 1) co_return std::unexpected(failure(Kind::TimedOut, server));
    auto [receive_ec, received] = std::get<0>(result);
    if (receive_ec) co_return std::unexpected(failure(Kind::Receive, server, receive_ec.message()));
    const ByteSpan response(buffer.data(), received);
    // Not ours (another sender, a late answer to an older query, a spoof):
    // keep waiting within the same deadline.
    if (from != endpoint || response.size() < 2 || message_id(response) != id) continue;
    auto answers = parse_upstream_answers(response, qtype);
    if (!answers) {
      co_return std::unexpected(failure(Kind::BadResponse, server, std::string(to_string(answers.error()))));
    }
    co_return std::move(*answers);
  }
}

}  // namespace

asio::awaitable<DirectLookupResult> direct_lookup(DirectServerConfig servers, std::string name, std::uint16_t qtype,
                                                  std::string bind_device) {
  const auto id = random_query_id();
  auto query = build_upstream_query(name, qtype, id);
  if (!query) {
    co_return std::unexpected(
        DirectLookupError{DirectLookupError::Kind::InvalidName, name, std::string(to_string(query.error()))});
  }
  std::optional<DirectLookupError> last;
  for (const auto& server : servers.servers) {
    auto answer = co_await ask_server(server, *query, id, qtype, servers.wait_per_server, bind_device);
    if (answer) co_return answer;
    last = std::move(answer.error());
    // A caller that gave up (a deadline race) must not wait for the other servers.
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) break;
  }
  co_return std::unexpected(last.value_or(DirectLookupError{}));
}

}  // namespace vrax::dns
