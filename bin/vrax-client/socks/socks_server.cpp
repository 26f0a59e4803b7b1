#include "bin/vrax-client/socks/socks_server.hpp"

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <variant>

#include "bin/vrax-client/direct/assoc_ready.hpp"
#include "bin/vrax-client/direct/relay.hpp"
#include "bin/vrax-client/proxy_codec/socks5_codec.hpp"
#include "bin/vrax-client/socks/udp_client_endpoint.hpp"
#include "vrax-cloak/frame/control_frame.hpp"
#include "vrax-cloak/frame/datagram.hpp"
#include "vrax-cloak/frame/open_request.hpp"
#include "vrax-control/status/status_report.hpp"
#include "vrax-core/counters.hpp"
#include "vrax-core/output.hpp"
#include "vrax-routing/game/game_policy.hpp"
#include "vrax-routing/game/game_predicates.hpp"
#include "vrax-routing/lib/route_decision.hpp"

namespace vrax::inbound {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto handshake_deadline = 5s;
constexpr auto early_data_wait = 50ms;

struct Handshake {
  socks::Socks5Command command;
  TargetAddress target;
  std::uint16_t port;
  Bytes early;  // what the client sent after the request without waiting for the reply
};

// nullopt: the connection closes without an error (wrong version, no
// acceptable method, unsupported command).
using HandshakeResult = std::expected<std::optional<Handshake>, InboundError>;

asio::awaitable<HandlerResult> reply(tcp::socket& client, std::uint8_t rep, const TargetAddress& bound = Ipv4{},
                                     std::uint16_t port = 0) {
  co_return co_await write_all(client, socks::encode_reply(rep, bound, port));
}

// Received: the handshake's bytes as they arrive. A greeting (257 bytes at
// most) and a request (262) fit together, so the read always has room.
class Received {
 public:
  ByteSpan pending() const { return ByteSpan(bytes_).subspan(0, end_); }
  void consume(std::size_t n) {
    std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(n), bytes_.begin() + static_cast<std::ptrdiff_t>(end_),
              bytes_.begin());
    end_ -= n;
  }
  asio::awaitable<HandlerResult> read_more(tcp::socket& client) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(bytes_.data() + end_, bytes_.size() - end_), nothrow);
    if (ec == asio::error::eof) co_return std::unexpected(InboundError::make(InboundErrc::EarlyEof));
    if (ec) co_return std::unexpected(InboundError::io(ec));
    end_ += n;
    co_return HandlerResult{};
  }

 private:
  std::array<std::uint8_t, 1'024> bytes_{};
  std::size_t end_ = 0;
};

asio::awaitable<HandshakeResult> read_handshake(tcp::socket& client) {
  Received received;
  std::size_t used = 0;
  auto greeting = socks::parse_socks5_greeting(received.pending(), &used);
  while (!greeting && greeting.error() == socks::Socks5GreetingError::NeedMore) {
    if (auto ok = co_await received.read_more(client); !ok) co_return std::unexpected(ok.error());
    greeting = socks::parse_socks5_greeting(received.pending(), &used);
  }
  if (!greeting) co_return std::nullopt;
  received.consume(used);
  const std::array<std::uint8_t, 2> choice{
      socks::version, greeting->offers_no_auth ? socks::method_no_auth : socks::method_none_acceptable};
  if (auto ok = co_await write_all(client, choice); !ok) co_return std::unexpected(ok.error());
  if (!greeting->offers_no_auth) co_return std::nullopt;

  auto request = socks::parse_socks5_request(received.pending(), &used);
  while (!request && request.error().kind == socks::Socks5RequestError::Kind::NeedMore) {
    if (auto ok = co_await received.read_more(client); !ok) co_return std::unexpected(ok.error());
    request = socks::parse_socks5_request(received.pending(), &used);
  }
  if (!request) {
    const auto& error = request.error();
    if (error.reply) {
      if (auto ok = co_await reply(client, *error.reply); !ok) co_return std::unexpected(ok.error());
    }
    using Kind = socks::Socks5RequestError::Kind;
    if (error.kind == Kind::UnsupportedCommand) co_return std::nullopt;
    if (error.kind == Kind::Invalid) co_return std::unexpected(InboundError::make(InboundErrc::InvalidSocksRequest));
    co_return std::unexpected(InboundError::make(InboundErrc::SocksAddress, error.text));
  }
  const auto early = received.pending().subspan(used);
  co_return Handshake{request->command, std::move(request->target), request->port, Bytes(early.begin(), early.end())};
}

// resolve_fake_ip: an address of the synthetic range becomes its name; one the
// pool does not know is never relayed (nothing returned).
std::optional<TargetAddress> resolve_fake_ip(const InboundContext& context, TargetAddress target) {
  if (const auto* v4 = std::get_if<Ipv4>(&target); v4 && socks::is_fake_ip(*v4)) {
    auto name = context.name_for_fake_ip(*v4);
    if (!name) return std::nullopt;
    return Domain{std::move(*name)};
  }
  return target;
}

// read_early_data: what the client sends within 50 ms, up to the open
// request's limit; it rides in the OPEN frame. Bytes that came with the
// request are taken first, without waiting.
asio::awaitable<Bytes> read_early_data(tcp::socket& client, std::uint64_t zero_rtt_max, Bytes& received) {
  if (zero_rtt_max == 0) co_return Bytes{};
  if (!received.empty()) {
    const auto n =
        std::min<std::size_t>(received.size(), std::min<std::uint64_t>(zero_rtt_max, frame::max_initial_data));
    Bytes data(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(n));
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(n));
    co_return data;
  }
  Bytes data(std::min<std::uint64_t>(zero_rtt_max, frame::max_initial_data));
  auto result = co_await (client.async_read_some(asio::buffer(data), nothrow) || sleep_for(early_data_wait));
  std::size_t n = 0;
  if (result.index() == 0) {
    auto [ec, got] = std::get<0>(result);
    if (!ec) n = got;  // an end or error shows again in the relay
  }
  data.resize(n);
  co_return data;
}

asio::awaitable<HandlerResult> serve_connect(tcp::socket& client, const InboundContext& context, Handshake request) {
  if (std::holds_alternative<Ipv6>(request.target)) co_return co_await reply(client, socks::rep::host_unreachable);
  auto target = resolve_fake_ip(context, std::move(request.target));
  if (!target) co_return co_await reply(client, socks::rep::host_unreachable);

  const auto decision = context.decide(*target, request.port);
  using Kind = routing::RouteDecision::Kind;
  if (decision.kind == Kind::Block) co_return co_await reply(client, socks::rep::not_allowed);
  if (decision.kind == Kind::Direct) {
    if (auto ok = co_await reply(client, socks::rep::succeeded); !ok) co_return ok;
    auto destination = co_await direct_connect(*target, request.port, context.direct_lookup.get(), context.proxy_port);
    if (!destination) co_return std::unexpected(destination.error());
    co_return co_await direct_relay(client, *destination, request.early);
  }

  auto initial = co_await read_early_data(client, context.config->zero_rtt_max, request.early);
  const std::uint8_t flags = initial.empty() ? 0 : frame::open_flag_initial_data;
  auto open_request = frame::encode_open_request(frame::Command::Connect, *target, request.port, flags, initial);
  if (!open_request) {
    if (auto ok = co_await reply(client, socks::rep::general_failure); !ok) co_return ok;
    co_return std::unexpected(InboundError::make(InboundErrc::OpenRequest, open_request.error().to_string())
                                  .with_context("open SOCKS TCP stream: "));
  }
  auto opened =
      co_await context.tunnels->open_stream("open SOCKS TCP stream", decision.upstream, std::move(*open_request));
  if (!opened) {
    if (auto ok = co_await reply(client, socks::rep::general_failure); !ok) co_return ok;
    co_return std::unexpected(std::move(opened.error()));
  }
  increment(Counter::DataBytesSent, initial.size());
  if (!request.early.empty()) {
    if (auto sent = co_await opened->stream.write(request.early); !sent)
      co_return std::unexpected(stream_error(sent.error()));
    increment(Counter::DataBytesSent, request.early.size());
  }
  if (auto ok = co_await reply(client, socks::rep::succeeded, Ipv4{{127, 0, 0, 1}}, 0); !ok) co_return ok;
  co_return co_await tunnel_relay(client, opened->stream);
}

// ---- UDP ASSOCIATE ----

asio::awaitable<OpenResult> open_association_stream(const InboundContext& context, Bytes request) {
  const std::string& upstream = context.config->effective_default_upstream;
  auto opened = co_await context.tunnels->open_dedicated_stream("open SOCKS UDP dedicated stream", upstream, request);
  if (opened) co_return opened;
  write_stderr_line("socks-udp: dedicated UDP_ASSOCIATE stream failed (" + opened.error().to_string() +
                    "); falling back to shared pool");
  co_return co_await context.tunnels->open_stream("open SOCKS UDP stream (shared pool fallback)", upstream,
                                                  std::move(request));
}

asio::awaitable<std::expected<std::uint32_t, InboundError>> await_assoc_ready(mux::Stream& stream) {
  auto ready = co_await read_assoc_ready(stream);
  if (ready) co_return *ready;
  const auto& failure = ready.error();
  using Kind = AssocReadyFailure::Kind;
  switch (failure.kind) {
    case Kind::StreamClosed: co_return std::unexpected(InboundError::make(InboundErrc::ClosedBeforeReady));
    case Kind::Undecodable:
      co_return std::unexpected(InboundError::make(InboundErrc::UdpRelay, failure.decode_error.to_string()));
    case Kind::UnexpectedControl: break;
  }
  co_return std::unexpected(InboundError::make(InboundErrc::UnexpectedControl,
                                               frame::debug_control(failure.control, frame::StatsBody::Length)));
}

// Association: the three sources of the relay loop share it on one strand.
struct Association {
  const InboundContext& context;
  tcp::socket& client;
  udp::socket relay;
  mux::Stream& stream;
  std::uint32_t assoc_id;
  UdpClientEndpoint client_udp;
  game::GameSettings game;
};

// refuse_marathon_server: the game's realtime UDP must not take the legacy
// association, where it would ride TCP and lag; each refused datagram is
// reported, the association goes on.
bool refuse_marathon_server(const Association& a, const TargetAddress& target, std::uint16_t port) {
  if (!game::is_marathon_server(target, port, a.game)) return false;
  control::game_udp_refusals.fetch_add(1, std::memory_order_relaxed);
  write_stderr_line(
      game::tanquil_unavailable_line(routing::render_target(target, port), game::marathon_legacy_udp_refusal));
  return true;
}

asio::awaitable<RelayResult> watch_control_connection(Association& a) {
  std::array<std::uint8_t, 512> sink{};
  for (;;) {
    auto [ec, n] = co_await a.client.async_read_some(asio::buffer(sink), nothrow);
    if (ec == asio::error::eof) {
      if (auto fin = co_await a.stream.shutdown(); !fin) co_return std::unexpected(stream_error(fin.error()));
      co_return RelayResult{};
    }
    if (ec) co_return std::unexpected(InboundError::io(ec));
  }
}

asio::awaitable<RelayResult> client_to_tunnel(Association& a) {
  auto buffer = std::make_unique<std::array<std::uint8_t, socks::max_udp_datagram>>();
  for (;;) {
    udp::endpoint source;
    auto [ec, n] = co_await a.relay.async_receive_from(asio::buffer(*buffer), source, nothrow);
    if (ec) co_return std::unexpected(InboundError::io(ec));
    if (!a.client_udp.admit(source)) continue;  // another local process
    auto packet = socks::decode_udp_datagram(ByteSpan(buffer->data(), n));
    if (!packet) {
      if (packet.error().kind == socks::SocksUdpError::Kind::Drop) continue;
      co_return std::unexpected(InboundError::make(InboundErrc::UdpRelay, packet.error().text));
    }
    if (std::holds_alternative<Ipv6>(packet->target)) continue;
    auto target = resolve_fake_ip(a.context, packet->target);
    if (!target) continue;
    if (refuse_marathon_server(a, *target, packet->port)) continue;
    auto datagram = frame::encode_datagram(a.assoc_id, *target, packet->port, packet->data);
    if (!datagram) {
      if (datagram.error().kind == frame::FrameError::Kind::DatagramPayloadTooLarge) continue;
      co_return std::unexpected(InboundError::make(InboundErrc::UdpRelay, datagram.error().to_string()));
    }
    if (auto sent = co_await a.stream.write(*datagram); !sent) co_return std::unexpected(stream_error(sent.error()));
    increment(Counter::DataBytesSent, packet->data.size());
  }
}

asio::awaitable<RelayResult> tunnel_to_client(Association& a) {
  for (;;) {
    auto item = co_await a.stream.read();
    if (item.kind != mux::StreamRead::Kind::Data) co_return RelayResult{};
    auto datagram = frame::decode_datagram(item.data);
    const auto client = a.client_udp.reply_to();
    if (!datagram || !client) continue;
    auto packet = socks::encode_udp_datagram(datagram->address, datagram->port, datagram->payload);
    if (!packet) co_return std::unexpected(InboundError::make(InboundErrc::UdpRelay, packet.error()));
    auto [ec, n] = co_await a.relay.async_send_to(asio::buffer(*packet), *client, nothrow);
    if (ec) co_return std::unexpected(InboundError::io(ec));
    increment(Counter::DataBytesReceived, datagram->payload.size());
  }
}

// client_address: the TCP peer as the relay socket (IPv4) would see it.
asio::ip::address client_address(const SocketAddress& peer) {
  if (peer.ip.is_v4()) return asio::ip::address_v4(peer.ip.v4().octets);
  const asio::ip::address_v6 v6(peer.ip.v6().octets);
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return v6;
}

asio::awaitable<HandlerResult> serve_udp_associate(tcp::socket& client, const SocketAddress& peer,
                                                   const Handshake& handshake, const InboundContext& context) {
  udp::socket relay(co_await asio::this_coro::executor);
  asio::error_code ec;
  relay.open(udp::v4(), ec);
  if (!ec) relay.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  const auto local = ec ? udp::endpoint{} : relay.local_endpoint(ec);
  if (ec) co_return std::unexpected(InboundError::io(ec));

  auto request = frame::encode_open_request(frame::Command::UdpAssociate, Ipv4{}, 0, 0, {});
  if (!request) co_return std::unexpected(InboundError::make(InboundErrc::UdpRelay, request.error().to_string()));
  auto opened = co_await open_association_stream(context, std::move(*request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto assoc_id = co_await await_assoc_ready(opened->stream);
  if (!assoc_id) co_return std::unexpected(assoc_id.error());

  if (auto ok = co_await reply(client, socks::rep::succeeded, Ipv4{local.address().to_v4().to_bytes()}, local.port());
      !ok)
    co_return ok;

  Association association{context,
                          client,
                          std::move(relay),
                          opened->stream,
                          *assoc_id,
                          UdpClientEndpoint(client_address(peer), handshake.target, handshake.port),
                          game::GameSettings::from_config(*context.config)};
  auto ended = co_await (watch_control_connection(association) || client_to_tunnel(association) ||
                         tunnel_to_client(association));
  co_return std::visit([](auto& r) { return std::move(r); }, ended);
}

}  // namespace

asio::awaitable<HandlerResult> serve_socks5(tcp::socket& client, const SocketAddress& peer,
                                            const InboundContext& context,
                                            std::chrono::steady_clock::time_point started) {
  auto raced = co_await (read_handshake(client) || sleep_until(started + handshake_deadline));
  if (raced.index() == 1) co_return HandlerResult{};  // deadline: close without a reply
  auto handshake = std::move(std::get<0>(raced));
  if (!handshake) co_return std::unexpected(handshake.error());
  if (!*handshake) co_return HandlerResult{};
  if ((*handshake)->command == socks::Socks5Command::UdpAssociate)
    co_return co_await serve_udp_associate(client, peer, **handshake, context);
  co_return co_await serve_connect(client, context, std::move(**handshake));
}

}  // namespace vrax::inbound
