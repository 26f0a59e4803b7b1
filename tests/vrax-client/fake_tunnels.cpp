#include "tests/vrax-client/fake_tunnels.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <functional>

#include "bin/vrax-client/direct/connection_io.hpp"
#include "bin/vrax-client/direct/relay.hpp"
#include "tests/vrax-cloak/mux/socket_pair.hpp"
#include "vrax-cloak/frame/control_frame.hpp"
#include "vrax-cloak/frame/datagram.hpp"

namespace inbound_test {

using namespace vrax;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using inbound::nothrow;

namespace {

asio::ip::address_v4 far_address(const TargetAddress& target) {
  if (const auto* v4 = std::get_if<Ipv4>(&target)) return asio::ip::address_v4(v4->octets);
  return asio::ip::address_v4::loopback();  // every name is this machine here
}

asio::awaitable<void> relay_connect(mux::Stream stream, frame::OpenRequest request) {
  tcp::socket target(co_await asio::this_coro::executor);
  auto [ec] = co_await target.async_connect({far_address(request.target), request.port}, nothrow);
  if (ec) co_return;  // dropping the stream resets it
  if (!request.initial_data.empty()) {
    if (!co_await inbound::write_all(target, request.initial_data)) co_return;
  }
  co_await inbound::tunnel_relay(target, stream);
}

using DatagramSeen = std::function<void(const TargetAddress&, std::uint16_t)>;

asio::awaitable<void> relay_udp(mux::Stream stream, DatagramSeen seen) {
  constexpr std::uint32_t assoc_id = 7;
  auto ready = frame::encode_control(frame::UdpAssocReady{assoc_id});
  if (!co_await stream.write(*ready)) co_return;
  udp::socket socket(co_await asio::this_coro::executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto outbound = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await stream.read();
      if (item.kind != mux::StreamRead::Kind::Data) co_return;
      auto d = frame::decode_datagram(item.data);
      if (!d) continue;
      seen(d->address, d->port);
      if (!far_address(d->address).is_loopback()) continue;  // tests never send off this machine
      co_await socket.async_send_to(asio::buffer(d->payload.data(), d->payload.size()),
                                    udp::endpoint(far_address(d->address), d->port), nothrow);
    }
  };
  auto inbound = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, nothrow);
      if (ec) co_return;
      auto d = frame::encode_datagram(assoc_id, Ipv4{from.address().to_v4().to_bytes()}, from.port(),
                                      ByteSpan(buffer.data(), n));
      if (!co_await stream.write(*d)) co_return;
    }
  };
  co_await (outbound() || inbound());
}

}  // namespace

FakeTunnels::FakeTunnels(asio::io_context& io) : io_(io) {}

FakeTunnels::~FakeTunnels() { close_connections(); }

void FakeTunnels::close_connections() {
  std::lock_guard lock(mutex_);
  for (auto& [id, t] : tunnels_) {
    t.near.close();
    t.far.close();
  }
}

void FakeTunnels::set_far_end(const std::string& upstream_id, FarEnd behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_[upstream_id] = behaviour;
}

mux::Connection& FakeTunnels::near_for(const std::string& upstream_id) {
  std::lock_guard lock(mutex_);
  auto it = tunnels_.find(upstream_id);
  if (it != tunnels_.end()) return it->second.near;
  auto [a, b] = mux_test::socket_pair(io_);
  mux::MuxSettings client_settings;
  client_settings.accept_peer_streams = false;
  mux::MuxSettings server_settings;
  server_settings.role = mux::Role::Server;
  auto strand = asio::make_strand(io_);
  Tunnel t{mux::Connection::start(strand, std::make_unique<mux_test::SocketStream>(std::move(a)), client_settings),
           mux::Connection::start(strand, std::make_unique<mux_test::SocketStream>(std::move(b)), server_settings)};
  const auto found = behaviour_.find(upstream_id);
  asio::co_spawn(strand, serve_far_end(t.far, found == behaviour_.end() ? FarEnd::Relay : found->second),
                 asio::detached);
  return tunnels_.emplace(upstream_id, std::move(t)).first->second.near;
}

asio::awaitable<void> FakeTunnels::serve_far_end(mux::Connection far, FarEnd behaviour) {
  std::vector<mux::Stream> parked;
  for (;;) {
    auto accepted = co_await far.accept();
    if (!accepted) co_return;
    auto request = frame::decode_open_request(accepted->open_payload);
    if (!request) continue;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
    }
    if (behaviour == FarEnd::ResetOnOpen) continue;  // the stream drops here
    if (behaviour == FarEnd::Silent) {
      parked.push_back(std::move(accepted->stream));
      continue;
    }
    if (request->command == frame::Command::UdpAssociate && udp_first_reply) {
      co_await accepted->stream.write(*udp_first_reply);
      parked.push_back(std::move(accepted->stream));
      continue;
    }
    auto strand = asio::make_strand(io_);
    if (request->command == frame::Command::UdpAssociate)
      asio::co_spawn(strand,
                     relay_udp(std::move(accepted->stream),
                               [this](const TargetAddress& target, std::uint16_t port) {
                                 std::lock_guard lock(mutex_);
                                 datagram_targets_.emplace_back(target, port);
                               }),
                     asio::detached);
    else asio::co_spawn(strand, relay_connect(std::move(accepted->stream), std::move(*request)), asio::detached);
  }
}

asio::awaitable<inbound::OpenResult> FakeTunnels::open_stream(std::string context, std::string upstream_id,
                                                              Bytes request) {
  using inbound::InboundErrc;
  using inbound::InboundError;
  {
    std::lock_guard lock(mutex_);
    contexts_.push_back(context);
  }
  if (refuse_opens)
    co_return std::unexpected(
        InboundError::make(InboundErrc::TunnelOpen, context + ": acquire upstream: connection refused"));
  auto stream = co_await near_for(upstream_id).open(request);
  if (!stream) {
    const auto kind =
        stream.error().kind == frame::MuxError::Kind::Closed ? InboundErrc::TunnelOpenGone : InboundErrc::TunnelOpen;
    co_return std::unexpected(InboundError::make(kind, context + ": " + stream.error().to_string()));
  }
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(upstream_id);
  }
  co_return inbound::OpenedStream{std::move(*stream), upstream_id, confirms_connect};
}

asio::awaitable<inbound::OpenResult> FakeTunnels::open_dedicated_stream(std::string context, std::string upstream_id,
                                                                        Bytes request) {
  if (refuse_dedicated)
    co_return std::unexpected(inbound::InboundError::make(
        inbound::InboundErrc::TunnelOpen, context + ": acquire dedicated upstream: connection refused"));
  co_return co_await open_stream(std::move(context), std::move(upstream_id), std::move(request));
}

bool FakeTunnels::has_pool(std::string_view upstream_id) const {
  return upstream_id == "default" || upstream_id == "backup";
}

asio::awaitable<void> FakeTunnels::record_failure(std::string upstream_id) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(upstream_id));
  co_return;
}

std::vector<frame::OpenRequest> FakeTunnels::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<std::string> FakeTunnels::opened_upstreams() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<std::string> FakeTunnels::contexts() const {
  std::lock_guard lock(mutex_);
  return contexts_;
}
std::vector<std::string> FakeTunnels::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}
std::vector<std::pair<TargetAddress, std::uint16_t>> FakeTunnels::datagram_targets() const {
  std::lock_guard lock(mutex_);
  return datagram_targets_;
}

}  // namespace inbound_test
