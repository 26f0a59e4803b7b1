#include "relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <optional>
#include <variant>

#include "udp_peer_filter.hpp"
#include "vrax-cloak/frame/cloak_record.hpp"
#include "vrax-cloak/frame/control_frame.hpp"
#include "vrax-cloak/frame/datagram.hpp"
#include "vrax-cloak/frame/open_request.hpp"

namespace vrax::server {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto connect_limit = std::chrono::seconds(10);
constexpr std::size_t relay_buffer_size = 64 * 1024;

asio::ip::address to_asio(const TargetAddress& t) {
  if (const auto* v4 = std::get_if<Ipv4>(&t)) return asio::ip::address_v4(v4->octets);
  if (const auto* v6 = std::get_if<Ipv6>(&t)) return asio::ip::address_v6(v6->octets);
  return {};
}

// resolve: the target's addresses that the policy allows.
template <class Protocol>
asio::awaitable<std::vector<typename Protocol::endpoint>> resolve(const TargetAddress& target, std::uint16_t port,
                                                                  TargetPolicy policy) {
  std::vector<typename Protocol::endpoint> out;
  if (const auto* name = std::get_if<Domain>(&target)) {
    typename Protocol::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(name->name, std::to_string(port), nothrow);
    if (ec) co_return out;
    for (const auto& r : results)
      if (target_allowed(r.endpoint().address(), policy)) out.push_back(r.endpoint());
    co_return out;
  }
  const auto address = to_asio(target);
  if (target_allowed(address, policy)) out.emplace_back(address, port);
  co_return out;
}

TargetAddress from_asio(const asio::ip::address& mapped) {
  const auto a = unmapped(mapped);
  if (a.is_v4()) return TargetAddress{Ipv4{a.to_v4().to_bytes()}};
  return TargetAddress{Ipv6{a.to_v6().to_bytes()}};
}

asio::awaitable<void> never_or_abort(asio::steady_timer& abort) { co_await abort.async_wait(nothrow); }

// TCP relay: client data to the target until FIN, target data to the client
// until EOF; an abortive end on either side ends both.
asio::awaitable<void> relay_tcp(mux::Stream& stream, asio::ip::tcp::socket& socket) {
  asio::steady_timer abort(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  auto up = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await stream.read();
      if (item.kind == mux::StreamRead::Kind::Data) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(item.data), nothrow);
        if (!ec) continue;
      } else if (item.kind == mux::StreamRead::Kind::End) {
        asio::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        co_return;
      }
      abort.cancel();
      co_return;
    }
  };
  auto down = [&]() -> asio::awaitable<void> {
    // The buffer exists only while the target has something to read: an idle
    // relay holds none.
    std::unique_ptr<std::uint8_t[]> buffer;
    asio::error_code ec;
    socket.non_blocking(true, ec);
    for (;;) {
      if (!buffer) {
        auto [wait_ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, nothrow);
        if (wait_ec) break;
        buffer = std::make_unique_for_overwrite<std::uint8_t[]>(relay_buffer_size);
      }
      const std::size_t n = socket.read_some(asio::buffer(buffer.get(), relay_buffer_size), ec);
      if (ec == asio::error::would_block) {
        buffer.reset();
        continue;
      }
      if (ec == asio::error::eof) {
        (void)co_await stream.shutdown();
        co_return;
      }
      if (ec || !co_await stream.write(ByteSpan(buffer.get(), n))) break;
    }
    abort.cancel();
  };
  co_await ((up() && down()) || never_or_abort(abort));
}

asio::awaitable<void> serve_connect(mux::Stream stream, const frame::OpenRequest& request, RelayContext& context) {
  auto endpoints = co_await resolve<asio::ip::tcp>(request.target, request.port, context.policy);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    socket = asio::ip::tcp::socket(co_await asio::this_coro::executor);
    asio::steady_timer limit(co_await asio::this_coro::executor, connect_limit);
    auto outcome = co_await (socket.async_connect(endpoint, nothrow) || limit.async_wait(nothrow));
    if (outcome.index() == 0 && !std::get<0>(std::get<0>(outcome))) {
      connected = true;
      break;
    }
  }
  if (!connected) co_return;  // dropping the stream answers with RESET
  socket.set_option(asio::ip::tcp::no_delay(true));
  if (context.confirm_connect && !co_await stream.write({})) co_return;
  if (!request.initial_data.empty()) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request.initial_data), nothrow);
    if (ec) co_return;
  }
  co_await relay_tcp(stream, socket);
}

// open_udp_socket: one socket of `protocol`, bound where the policy lets the
// association talk: loopback only under "loopback", every interface otherwise
// (there the source check keeps out what the policy refuses).
std::optional<asio::ip::udp::socket> open_udp_socket(const asio::any_io_executor& executor, asio::ip::udp protocol,
                                                     TargetPolicy policy) {
  asio::ip::udp::socket socket(executor);
  asio::error_code ec;
  socket.open(protocol, ec);
  if (!ec && protocol == asio::ip::udp::v6()) socket.set_option(asio::ip::v6_only(true), ec);
  asio::ip::address local;
  if (policy == TargetPolicy::Loopback) {
    if (protocol == asio::ip::udp::v4()) local = asio::ip::address_v4::loopback();
    else local = asio::ip::address_v6::loopback();
  } else if (protocol == asio::ip::udp::v6()) {
    local = asio::ip::address_v6::any();
  }
  if (!ec) socket.bind({local, 0}, ec);
  if (ec) return std::nullopt;
  return socket;
}

// UdpAssociation: one client's datagram relay, an IPv4 and an IPv6 socket
// (either may be missing on a host without that family). Its loops run on
// one strand and share the filter without a lock.
struct UdpAssociation {
  mux::Stream& stream;
  RelayContext& context;
  std::uint32_t assoc_id;
  std::optional<asio::ip::udp::socket> v4;
  std::optional<asio::ip::udp::socket> v6;
  UdpPeerFilter peers;
};

asio::awaitable<void> client_to_targets(UdpAssociation& a) {
  for (;;) {
    auto item = co_await a.stream.read();
    if (item.kind != mux::StreamRead::Kind::Data) co_return;
    auto datagram = frame::decode_datagram(item.data);
    if (!datagram) continue;  // one bad record costs only itself
    auto targets = co_await resolve<asio::ip::udp>(datagram->address, datagram->port, a.context.policy);
    for (auto target : targets) {
      target.address(unmapped(target.address()));
      auto& socket = target.address().is_v4() ? a.v4 : a.v6;
      if (!socket) continue;
      a.peers.note_sent(target.address());
      co_await socket->async_send_to(asio::buffer(datagram->payload.data(), datagram->payload.size()), target, nothrow);
      break;
    }
  }
}

asio::awaitable<void> targets_to_client(UdpAssociation& a, asio::ip::udp::socket& socket) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [rec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, nothrow);
    if (rec) co_return;
    if (!target_allowed(from.address(), a.context.policy) || !a.peers.accepts(from.address())) continue;
    auto record =
        frame::encode_datagram(a.assoc_id, from_asio(from.address()), from.port(), ByteSpan(buffer.data(), n));
    // A datagram must travel in one frame; one that cannot is dropped.
    if (!record || record->size() > frame::max_record_payload) continue;
    if (!co_await a.stream.write(*record)) co_return;
  }
}

// hold_silently reads the stream until the client gives it up and answers
// nothing: a server that accepts the open but never readies the association.
asio::awaitable<void> hold_silently(mux::Stream& stream) {
  for (;;) {
    auto item = co_await stream.read();
    if (item.kind != mux::StreamRead::Kind::Data) co_return;
  }
}

asio::awaitable<void> serve_udp(mux::Stream stream, RelayContext& context) {
  if (context.silent_udp_associate) {
    co_await hold_silently(stream);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  UdpAssociation a{stream,
                   context,
                   0,
                   open_udp_socket(executor, asio::ip::udp::v4(), context.policy),
                   open_udp_socket(executor, asio::ip::udp::v6(), context.policy),
                   {}};
  if (!a.v4 && !a.v6) co_return;
  a.assoc_id = context.next_assoc_id.fetch_add(1);
  auto ready = frame::encode_control(frame::UdpAssocReady{a.assoc_id});
  if (!ready || !co_await stream.write(*ready)) co_return;
  if (a.v4 && a.v6) {
    co_await (client_to_targets(a) || targets_to_client(a, *a.v4) || targets_to_client(a, *a.v6));
  } else {
    auto& only = a.v4 ? *a.v4 : *a.v6;
    co_await (client_to_targets(a) || targets_to_client(a, only));
  }
}

}  // namespace

asio::awaitable<void> serve_stream(mux::AcceptedStream accepted, std::shared_ptr<RelayContext> context) {
  if (context->reset_every_open) co_return;
  auto request = frame::decode_open_request(accepted.open_payload);
  if (!request) co_return;
  if (request->command == frame::Command::Connect)
    co_await serve_connect(std::move(accepted.stream), *request, *context);
  else if (request->command == frame::Command::UdpAssociate) co_await serve_udp(std::move(accepted.stream), *context);
}

}  // namespace vrax::server
