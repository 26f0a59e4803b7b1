#include "bin/vrax-client/tun/direct_udp/direct_udp_relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "bin/vrax-client/tun/captured_flow.hpp"
#include "bin/vrax-client/tun/direct_udp/direct_udp_peers.hpp"
#include "bin/vrax-client/tun/direct_udp/direct_udp_socket.hpp"
#include "bin/vrax-client/tun/direct_udp/direct_udp_targets.hpp"
#include "bin/vrax-client/tun/direct_udp/route_decision_cache.hpp"
#include "bin/vrax-client/tun/flows/flow_reply.hpp"
#include "bin/vrax-client/tun/flows/idle_deadline.hpp"
#include "vrax-core/counters.hpp"
#include "vrax-core/output.hpp"
#include "vrax-routing/game/game_predicates.hpp"

namespace vrax::client::tun {

namespace {

using namespace asio::experimental::awaitable_operators;

using asio::ip::udp;
using vrax::tun::FlowKey;
using vrax::tun::IngressDatagram;
using Clock = std::chrono::steady_clock;

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

udp::endpoint endpoint_of(const Ipv4Endpoint& e) { return {asio::ip::address_v4(e.address.octets), e.port}; }

// DirectUdpRelay: the main loop of one flow. The three loops of run() share
// it on the flow's strand.
class DirectUdpRelay {
 public:
  DirectUdpRelay(DirectUdpFlow flow, const FlowKey& first, FlowQueue& queue, const UdpFlowContext& context,
                 DirectUdpSocket opened, bool game_process, DirectUdpTimings timings)
      : flow_(std::move(flow)),
        application_{first.src, first.src_port},
        queue_(queue),
        context_(context),
        services_(*context.services),
        socket_(std::move(opened.socket)),
        leases_(std::move(opened.leases)),
        game_process_(game_process),
        lease_linger_(timings.lease_linger),
        idle_(timings.idle) {}

  udp::socket& socket() { return socket_; }
  void seed(const Ipv4Endpoint& remote, const Ipv4Endpoint& as_addressed) {
    routed_.insert(remote.address);
    peers_.record(remote, as_addressed);
  }
  asio::awaitable<DirectUdpResult> run();

 private:
  asio::awaitable<DirectUdpResult> from_application_loop();
  asio::awaitable<DirectUdpResult> from_peers_loop();
  asio::awaitable<void> from_application(const IngressDatagram& datagram);
  // from_socket: false once the outbound queue is closed.
  asio::awaitable<bool> from_socket(std::size_t size);
  routing::RouteDecision decide(const TargetAddress& target, std::uint16_t port);

  DirectUdpFlow flow_;
  Ipv4Endpoint application_;
  FlowQueue& queue_;
  const UdpFlowContext& context_;
  const TunRelayServices& services_;
  udp::socket socket_;
  std::vector<HostRouteLease> leases_;
  bool game_process_;
  Clock::duration lease_linger_;
  std::set<Ipv4> routed_;
  DirectUdpPeers peers_;
  RouteDecisionCache decisions_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(direct_udp_receive_buffer_size);
  udp::endpoint sender_;  // of the datagram in buffer_
  IdleDeadline idle_;
};

// is_transient_receive_error: the system reports an earlier datagram's ICMP
// answer on the socket; the relay goes on.
bool is_transient_receive_error(const asio::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable;
}

asio::awaitable<DirectUdpResult> DirectUdpRelay::run() {
  // Three loops on the flow's strand; the first to end ends the relay. Each
  // handles what it received before it waits again, so nothing received is
  // dropped while the relay runs.
  auto ended = co_await (from_application_loop() || from_peers_loop() || until_idle(idle_));
  if (auto* result = std::get_if<0>(&ended)) co_return std::move(*result);
  if (auto* result = std::get_if<1>(&ended)) co_return std::move(*result);
  co_return DirectUdpResult{};  // idle
}

asio::awaitable<DirectUdpResult> DirectUdpRelay::from_application_loop() {
  for (;;) {
    auto datagram = co_await queue_.receive();
    if (!datagram) co_return DirectUdpResult{};
    idle_.touch();
    co_await from_application(*datagram);
  }
}

asio::awaitable<DirectUdpResult> DirectUdpRelay::from_peers_loop() {
  for (;;) {
    auto [ec, size] = co_await socket_.async_receive_from(asio::buffer(buffer_), sender_, nothrow);
    if (ec == asio::error::operation_aborted) co_return DirectUdpResult{};
    if (ec && is_transient_receive_error(ec)) continue;
    if (ec) co_return std::unexpected(DirectUdpError{DirectUdpErrc::Socket, ec.message()});
    idle_.touch();
    if (!co_await from_socket(size)) co_return DirectUdpResult{};
  }
}

routing::RouteDecision DirectUdpRelay::decide(const TargetAddress& target, std::uint16_t port) {
  const auto now = Clock::now();
  if (auto cached = decisions_.find(target, now)) return *cached;
  const routing::RouteQuery query{target, port, flow_.process, nullptr, game_process_};
  auto decision = routing::decide(*services_.router, query, *services_.config, *context_.egress.health);
  decisions_.store(target, decision, now);
  return decision;
}

asio::awaitable<void> DirectUdpRelay::from_application(const IngressDatagram& datagram) {
  const auto target = captured_target(datagram.flow, services_.fake_ips.get());
  if (!target) co_return;
  const auto port = datagram.flow.dst_port;
  const auto shown = routing::render_target(*target, port);
  if (game::is_generic_udp443_drop(*target, port, datagram.payload, context_.game)) {
    context_.drop_log->write(drop_reason::generic_udp443, generic_udp443_drop_line);
    co_return;
  }
  const auto decision = decide(*target, port);
  switch (decision.kind) {
    case routing::RouteDecision::Kind::Block: co_return;
    case routing::RouteDecision::Kind::Tunnel:
      // A direct flow never moves into the tunnel.
      if (game::is_private_target(*target))
        context_.drop_log->write(drop_reason::never_tunnel,
                                 "tun-udp: direct UDP requested for private/local target " + shown +
                                     "; dropped because direct UDP egress is not implemented");
      else
        write_stderr_line("tun-udp: drop datagram for " + shown +
                          " because direct UDP flow cannot switch to VRAX upstream " + decision.upstream);
      co_return;
    case routing::RouteDecision::Kind::Direct: break;
  }
  if (!allows_direct_udp(*target, port, game_process_)) {
    context_.drop_log->write(drop_reason::direct_udp, "tun-udp: direct UDP requested for target " + shown +
                                                          "; dropped because direct UDP egress is not implemented");
    co_return;
  }
  const auto resolved = co_await resolve_direct_udp_target(*target, context_.egress.direct_names.get());
  if (!resolved) {
    write_stderr_line("tun-udp: direct UDP target resolution failed for " + shown + ": " +
                      resolved.error().to_string());
    co_return;
  }
  const Ipv4Endpoint remote{*resolved, port};
  if (!is_safe_direct_udp_target(remote.address, remote.port)) {
    write_stderr_line(unsafe_target_line(remote));
    co_return;
  }
  if (routed_.insert(remote.address).second) {
    auto lease = co_await acquire_direct_lease(remote.address, services_, lease_linger_);
    if (!lease) {
      routed_.erase(remote.address);
      write_stderr_line("tun-udp: direct route setup failed for " + shown + ": " + lease.error().to_string());
      co_return;
    }
    if (*lease) leases_.push_back(std::move(**lease));
  }
  peers_.record(remote, {datagram.flow.dst, datagram.flow.dst_port});
  auto [ec, sent] = co_await socket_.async_send_to(asio::buffer(datagram.payload), endpoint_of(remote), nothrow);
  if (ec) {
    write_stderr_line("tun-udp: direct UDP send failed for " + shown + ": " + ec.message());
    co_return;
  }
  increment(Counter::DataBytesSent, sent);
}

asio::awaitable<bool> DirectUdpRelay::from_socket(std::size_t size) {
  const auto& sender = sender_;
  if (!sender.address().is_v4()) co_return true;
  const Ipv4Endpoint remote{Ipv4{sender.address().to_v4().to_bytes()}, sender.port()};
  const auto as_addressed = peers_.as_addressed(remote);
  if (!as_addressed) {
    context_.drop_log->write(drop_reason::direct_unknown_reply_peer,
                             "tun-udp: drop direct UDP reply from unexpected peer " + to_string(remote) +
                                 "; known_peers=" + std::to_string(peers_.size()));
    co_return true;
  }
  const FlowKey reply{as_addressed->address, as_addressed->port, application_.address, application_.port};
  const auto outcome = co_await submit_reply(*context_.outbound, reply, ByteSpan(buffer_.data(), size));
  co_return outcome == ReplyOutcome::Sent;
}

}  // namespace

asio::awaitable<DirectUdpResult> run_direct_udp_relay(DirectUdpFlow flow, IngressDatagram first, FlowQueue& queue,
                                                      const UdpFlowContext& context, DirectUdpTimings timings) {
  const auto& services = *context.services;
  const auto resolved = co_await resolve_direct_udp_target(flow.target, context.egress.direct_names.get());
  if (!resolved) co_return std::unexpected(resolved.error());
  const Ipv4Endpoint remote{*resolved, first.flow.dst_port};
  if (!is_safe_direct_udp_target(remote.address, remote.port)) {
    write_stderr_line(unsafe_target_line(remote));
    co_return DirectUdpResult{};
  }
  const bool game_process = flow.process && game::is_game_process(*flow.process, context.game);
  auto opened = co_await open_direct_udp_socket(first.flow.src_port, remote.address, services, timings.lease_linger);
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  DirectUdpRelay relay(std::move(flow), first.flow, queue, context, std::move(*opened), game_process, timings);
  relay.seed(remote, {first.flow.dst, first.flow.dst_port});
  asio::error_code ec;
  const auto local = relay.socket().local_endpoint(ec);
  write_stderr_line("tun-udp: direct UDP egress active: client_local_port=" + std::to_string(first.flow.src_port) +
                    ", target=" + to_string(remote) + ", direct_socket_local=" + local.address().to_string() + ":" +
                    std::to_string(local.port()));
  auto [sent_error, sent] =
      co_await relay.socket().async_send_to(asio::buffer(first.payload), endpoint_of(remote), nothrow);
  if (sent_error) co_return std::unexpected(DirectUdpError{DirectUdpErrc::Socket, sent_error.message()});
  increment(Counter::DataBytesSent, sent);
  co_return co_await relay.run();
}

}  // namespace vrax::client::tun
