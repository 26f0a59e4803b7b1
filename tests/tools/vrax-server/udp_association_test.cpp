// The server's UDP associations and its target policy, through a real
// vrax-server: which sockets it binds, which replies it passes back, and
// what the default policy refuses.
#include <gtest/gtest.h>

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "live_server.hpp"
#include "tests/vrax-cloak/transport/server_process.hpp"
#include "vrax-cloak/frame/datagram.hpp"
#include "vrax-cloak/frame/open_request.hpp"

namespace {

using namespace vrax;
using namespace server_test;
using asio::ip::udp;
using transport_test::ServerProcess;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(nothrow);
}

// bound_udp_address: the local address of the UDP socket on `port`, as
// /proc/net/udp writes it ("0100007F" is 127.0.0.1), or "" if none.
std::string bound_udp_address(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() == 13 && local.substr(8) == wanted) return local.substr(0, 8);
  }
  return "";
}

Bytes datagram_to(std::uint32_t assoc, const TargetAddress& target, std::uint16_t port, const std::string& text) {
  return *frame::encode_datagram(assoc, target, port, as_bytes(text));
}

// answer_after_a_stranger: the target answers, from two ports, only after a
// stranger who knows the association's port has tried to slip a datagram in.
asio::awaitable<void> answer_after_a_stranger(udp::socket& target, udp::socket& target_other_port,
                                              udp::socket& stranger, udp::endpoint& association, std::string& bound) {
  std::array<std::uint8_t, 64> buffer{};
  auto [ec, n] = co_await target.async_receive_from(asio::buffer(buffer), association, nothrow);
  if (ec) co_return;
  bound = bound_udp_address(association.port());
  const std::string intruder = "intruder", pong = "pong", other_port = "other port";
  co_await stranger.async_send_to(asio::buffer(intruder), association, nothrow);
  co_await sleep_for(200ms);
  co_await target.async_send_to(asio::buffer(pong), association, nothrow);
  co_await target_other_port.async_send_to(asio::buffer(other_port), association, nothrow);
}

// notice_tcp and notice_udp record whether anything reached them.
asio::awaitable<void> notice_tcp(asio::ip::tcp::acceptor& listener, bool& reached) {
  auto [ec, s] = co_await listener.async_accept(nothrow);
  reached = !ec;
}

asio::awaitable<void> notice_udp(udp::socket& target, bool& reached) {
  std::array<std::uint8_t, 64> buffer{};
  udp::endpoint from;
  auto [ec, n] = co_await target.async_receive_from(asio::buffer(buffer), from, nothrow);
  reached = !ec;
}

TEST(UdpAssociation, PassesBackOnlyRepliesFromAddressesItSentTo) {
  ServerProcess server(server_toml("allow_targets = \"loopback\"\n"));
  ASSERT_TRUE(server.running()) << server.stderr_text();
  asio::io_context ctx;
  udp::socket target(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  udp::socket target_other_port(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  udp::socket stranger(ctx, {asio::ip::make_address("127.0.0.2"), 0});
  udp::endpoint association;
  std::string bound;
  const TargetAddress loopback = Ipv4{{127, 0, 0, 1}};
  asio::co_spawn(ctx, answer_after_a_stranger(target, target_other_port, stranger, association, bound), asio::detached);
  auto text = run_all(ctx, [&]() -> asio::awaitable<std::string> {
    auto tunnel = co_await establish(server.port());
    if (!tunnel) co_return tunnel.error().to_string();
    auto assoc = co_await open_association(tunnel->mux);
    if (!assoc) co_return assoc.error();
    const Bytes ping = datagram_to(assoc->id, loopback, target.local_endpoint().port(), "ping");
    (void)co_await assoc->stream.write(ping);
    std::string got;
    for (int i = 0; i < 2; ++i) {
      auto item = co_await (assoc->stream.read() || sleep_for(3s));
      if (item.index() == 1) co_return got + "<nothing within 3 s>";
      auto datagram = frame::decode_datagram(std::get<0>(item).data);
      if (!datagram) co_return got + "<no datagram>";
      got += std::string(datagram->payload.begin(), datagram->payload.end()) + ";";
    }
    tunnel->mux.close();
    co_return got;
  }());
  EXPECT_EQ(text, "pong;other port;");
  EXPECT_EQ(association.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(bound, "0100007F");  // bound to loopback, not to every interface
}

TEST(UdpAssociation, DefaultPolicyRefusesThisMachineByAddressAndByName) {
  ServerProcess server(server_toml(""));
  ASSERT_TRUE(server.running()) << server.stderr_text();
  asio::io_context ctx;
  asio::ip::tcp::acceptor listener(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  udp::socket target(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  bool tcp_reached = false, udp_reached = false;
  asio::co_spawn(ctx, notice_tcp(listener, tcp_reached), asio::detached);
  asio::co_spawn(ctx, notice_udp(target, udp_reached), asio::detached);
  const std::uint16_t tcp_port = listener.local_endpoint().port(), udp_port = target.local_endpoint().port();
  // Named outside the coroutine: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  const std::vector<TargetAddress> targets{Ipv4{{127, 0, 0, 1}}, Domain{"localhost"}};
  auto text = run_all(ctx, [&]() -> asio::awaitable<std::string> {
    auto tunnel = co_await establish(server.port());
    if (!tunnel) co_return tunnel.error().to_string();
    std::string got;
    for (const auto& where : targets) {
      auto stream =
          co_await tunnel->mux.open(*frame::encode_open_request(frame::Command::Connect, where, tcp_port, 0, {}));
      if (!stream) co_return stream.error().to_string();
      auto item = co_await stream->read();
      got += item.kind == mux::StreamRead::Kind::Reset ? "reset;" : "not reset;";
    }
    auto assoc = co_await open_association(tunnel->mux);
    if (!assoc) co_return assoc.error();
    for (const auto& where : targets) {
      const Bytes datagram = datagram_to(assoc->id, where, udp_port, "refused");
      (void)co_await assoc->stream.write(datagram);
    }
    co_await sleep_for(300ms);
    tunnel->mux.close();
    listener.close();
    target.close();
    co_return got;
  }());
  EXPECT_EQ(text, "reset;reset;");
  EXPECT_FALSE(tcp_reached);
  EXPECT_FALSE(udp_reached);
}

// The fault for the client's tests: the open is accepted, and nothing comes
// back, neither UdpAssocReady nor a reset, while the client holds it.
TEST(UdpAssociation, SilentFaultHoldsTheAssociateWithoutReady) {
  ServerProcess server(server_toml("[faults]\nsilent_udp_associate = true\n"));
  ASSERT_TRUE(server.running()) << server.stderr_text();
  asio::io_context ctx;
  auto kind = run_all(ctx, [&]() -> asio::awaitable<std::optional<mux::StreamRead::Kind>> {
    auto tunnel = co_await establish(server.port());
    if (!tunnel) co_return std::nullopt;
    auto stream = co_await tunnel->mux.open(
        *frame::encode_open_request(frame::Command::UdpAssociate, TargetAddress{Ipv4{}}, 0, 0, {}));
    if (!stream) co_return std::nullopt;
    co_await sleep_for(1500ms);
    // What arrived by now stays readable after the close; nothing did.
    tunnel->mux.close();
    co_return (co_await stream->read()).kind;
  }());
  EXPECT_EQ(kind, mux::StreamRead::Kind::Closed);
}

}  // namespace
