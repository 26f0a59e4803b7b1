/*
 * Serves a fixed list of replies to each datagram that reaches a loopback UDP port. The
 * constructor binds two sockets and starts a coroutine on the caller's io_context, so nothing is
 * answered until that context runs. Coroutine and server object share the state; the destructor
 * ends the loop by closing the sockets.
 */
#include "scripted_udp_server.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "vrax-dns/wire/dns_message.hpp"

namespace dns_test {
namespace {

using asio::ip::udp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// The serving coroutine shares the sockets, so it may outlive the server object.
struct ScriptedUdpServer::State {
  udp::socket socket;
  udp::socket other;
  int queries = 0;
};

namespace {

// Both arguments are taken by value, so the coroutine frame owns them once the constructor has
// returned.
asio::awaitable<void> serve(std::shared_ptr<ScriptedUdpServer::State> state, std::vector<ScriptedReply> script) {
  auto& socket = state->socket;
  auto& other = state->other;
  std::array<std::uint8_t, 1500> buf;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, nothrow);
    // A receive that finished just before the close can still be delivered after it, hence the
    // second test.
    if (ec || !socket.is_open()) co_return;
    ++state->queries;
    const vrax::Bytes query(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    for (const auto& reply : script) {
      // Each delay starts after the previous send: 50 ms and then 100 ms send at about 50 and 150
      // ms. The next query is read only after the whole script.
      asio::steady_timer t(socket.get_executor(), reply.delay);
      co_await t.async_wait(nothrow);
      const auto out = reply.make(query);
      auto& via = reply.from_other_port ? other : socket;
      co_await via.async_send_to(asio::buffer(out), from, nothrow);
    }
  }
}

}  // namespace

ScriptedUdpServer::ScriptedUdpServer(asio::io_context& io, std::vector<ScriptedReply> script)
    : state_(std::make_shared<State>(State{udp::socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
                                           udp::socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0))})) {
  asio::co_spawn(io, serve(state_, std::move(script)), asio::detached);
}

ScriptedUdpServer::~ScriptedUdpServer() {
  std::error_code ignored;
  state_->socket.close(ignored);
  state_->other.close(ignored);
}

int ScriptedUdpServer::queries_seen() const { return state_->queries; }

vrax::SocketAddress ScriptedUdpServer::address() const {
  return {vrax::IpAddress{vrax::Ipv4{{127, 0, 0, 1}}}, state_->socket.local_endpoint().port()};
}

vrax::Bytes a_response(vrax::ByteSpan query, const std::vector<vrax::Ipv4>& addresses, std::uint16_t id_xor) {
  auto q = vrax::dns::parse_question(query);
  auto out = vrax::dns::build_answer_response(query, *q, std::span(addresses), 60);
  // An ID of 0x1234 with `id_xor` 1 becomes 0x1235, stored high byte first as 0x12, 0x35.
  const auto id = static_cast<std::uint16_t>(vrax::dns::message_id(out) ^ id_xor);
  out[0] = static_cast<std::uint8_t>(id >> 8);
  out[1] = static_cast<std::uint8_t>(id);
  return out;
}

}  // namespace dns_test
