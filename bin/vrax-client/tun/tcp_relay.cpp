/*
 * Carries one captured TCP connection per task, from its original target to an upstream tunnel or
 * a direct socket. relay finds the target and the owning process, asks the router, and passes the
 * connection to the tunnel or direct path, which opens the far side first and then copies data.
 * Failures come back as a RelayResult to run_relay, which reports them and closes the
 * application's stream; exceptions end in the completion handler of start_tcp_relay, which does
 * the same. The egress from egress_from supplies the tunnels, the health used for routing and the
 * lookup for direct names.
 */
#include "bin/vrax-client/tun/tcp_relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <string_view>
#include <utility>

#include "bin/vrax-client/direct/dns_direct_lookup.hpp"
#include "bin/vrax-client/mixed_inbound/upstream_tunnels.hpp"
#include "bin/vrax-client/tun/captured_flow.hpp"
#include "bin/vrax-client/tun/captured_relay.hpp"
#include "bin/vrax-client/tun/direct_egress.hpp"
#include "bin/vrax-client/tun/gateway_dns.hpp"
#include "vrax-cloak/frame/open_request.hpp"
#include "vrax-core/output.hpp"
#include "vrax-routing/game/game_settings.hpp"
#include "vrax-routing/lib/route_log.hpp"

namespace vrax::client::tun {

namespace {

using inbound::InboundErrc;
using inbound::InboundError;
using inbound::RelayResult;
using vrax::tun::CapturedTcpStream;
using vrax::tun::FlowKey;

// The two labels tell streams the router sent to a tunnel from direct decisions that had to be
// turned into one.
constexpr std::string_view open_label = "tun: open stream";
constexpr std::string_view direct_to_tunnel_label = "tun: open stream (direct-to-tunnel)";

asio::awaitable<RelayResult> relay_through_tunnel(CapturedTcpStream& application, inbound::TunnelOpener& tunnels,
                                                  std::string_view label, std::string upstream,
                                                  const TargetAddress& target, std::uint16_t port) {
  // Encoding comes first, so a target that cannot be encoded fails before any stream is opened.
  auto request = frame::encode_open_request(frame::Command::Connect, target, port, 0, {});
  if (!request)
    co_return std::unexpected(InboundError::make(InboundErrc::OpenRequest, request.error().to_string())
                                  .with_context(std::string(label) + ": "));
  auto opened = co_await tunnels.open_stream(std::string(label), std::move(upstream), std::move(*request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return co_await relay_with_tunnel(application, opened->stream);
}

asio::awaitable<RelayResult> relay_direct(CapturedTcpStream& application, const TunRelayServices& services,
                                          const TcpRelayEgress& egress, const TargetAddress& target,
                                          std::uint16_t port) {
  // A configuration without a tun section counts as not split, and its direct decisions take the
  // default upstream.
  const bool split_direct = services.config->tun && services.config->tun->split_direct;
  // Without split routes every packet comes back into the adapter, so a
  // direct decision can only leave through the default tunnel.
  if (!split_direct)
    co_return co_await relay_through_tunnel(application, *egress.tunnels, direct_to_tunnel_label,
                                            services.config->effective_default_upstream, target, port);
  // With split routes on, a missing gateway is an error; the connection does not fall back to the
  // tunnel.
  if (!services.physical_route) co_return std::unexpected(InboundError::make(InboundErrc::NoPhysicalGateway));
  auto remote = co_await connect_direct_egress(target, port, *services.physical_route, *egress.direct_names,
                                               services.host_routes.get());
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  co_return co_await relay_with_socket(application, *remote);
}

asio::awaitable<RelayResult> relay(CapturedTcpStream& application, const TunRelayServices& services,
                                   const TcpRelayEgress& egress) {
  const FlowKey& flow = application.flow();
  const auto target = captured_target(flow, services.fake_ips.get());
  // An empty RelayResult is a success, so a flow without a target is closed by run_relay with no
  // error reported.
  if (!target) co_return RelayResult{};
  // An IPv6 address is dropped before the process lookup and the router, so no routing rule can
  // let it through. Other targets go on.
  if (const auto* v6 = std::get_if<Ipv6>(&*target)) {
    write_stderr_line("tun-tcp: drop IPv6 flow " + to_string(*v6) + ":" + std::to_string(flow.dst_port) +
                      " because VRAX egress is IPv4-only");
    co_return RelayResult{};
  }

  auto process = co_await owning_process(services, flow);
  // Worked out before `process` is moved into the query below. A flow whose process is not found
  // counts as no game.
  const bool game_process =
      process && game::is_game_process(*process, game::GameSettings::from_config(*services.config));
  const routing::RouteQuery query{*target, flow.dst_port, std::move(process), nullptr, game_process};
  const auto decision = routing::decide(*services.router, query, *services.config, *egress.health);

  switch (decision.kind) {
    // A blocked flow also ends as a success with nothing relayed, so its stream is closed without
    // a message.
    case routing::RouteDecision::Kind::Block: co_return RelayResult{};
    case routing::RouteDecision::Kind::Tunnel:
      co_return co_await relay_through_tunnel(application, *egress.tunnels, open_label, decision.upstream, *target,
                                              flow.dst_port);
    case routing::RouteDecision::Kind::Direct: break;
  }
  co_return co_await relay_direct(application, services, egress, *target, flow.dst_port);
}

void report(std::string_view error, bool quiet) {
  // Errors classed as quiet are printed only with verbose routes on; exceptions are passed in as
  // not quiet and so are printed regardless.
  if (quiet && !routing::verbose_routes_enabled()) return;
  write_stderr_line("tun tcp: " + std::string(error));
}

// The parameters are taken by value so that the coroutine frame owns them: relay works with
// references to them across its suspensions.
asio::awaitable<void> run_relay(std::shared_ptr<CapturedTcpStream> application,
                                std::shared_ptr<const TunRelayServices> services, TcpRelayEgress egress) {
  if (auto result = co_await relay(*application, *services, egress); !result)
    report(result.error().to_string(), inbound::is_quiet_error(result.error()));
  // Reached after success and error alike. An exception skips it, and the handler in
  // start_tcp_relay closes the stream instead.
  application->close();
}

}  // namespace

TcpRelayEgress egress_from(const TunRelayServices& services) {
  // Direct names are asked through the physical gateway: the configured
  // direct servers would be reached through the adapter.
  std::shared_ptr<inbound::DirectNameLookup> names;
  if (services.physical_route) {
    names = std::make_shared<GatewayDnsLookup>(builtin_gateway_resolvers(), services.physical_route->device,
                                               services.host_routes);
  } else {
    names = std::make_shared<inbound::DnsDirectLookup>(dns::direct_server_config(services.config->dns));
  }
  // The same upstreams go in twice, once behind the tunnel opener and once as the health that the
  // routing decision reads.
  return {std::make_shared<inbound::UpstreamTunnels>(services.upstreams), services.upstreams, std::move(names)};
}

void start_tcp_relay(asio::any_io_executor executor, std::shared_ptr<CapturedTcpStream> stream,
                     std::shared_ptr<const TunRelayServices> services, TcpRelayEgress egress) {
  // The two directions of one connection share its strand.
  auto strand = asio::make_strand(executor);
  // The handler keeps its own reference to the stream, since it needs to close it after run_relay
  // has given up its parameters.
  asio::co_spawn(strand, run_relay(stream, std::move(services), std::move(egress)), [stream](std::exception_ptr e) {
    // Without an exception run_relay has already closed the stream.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& what) {
      report(what.what(), false);
    } catch (...) {
      report("unknown failure", false);
    }
    stream->close();
  });
}

}  // namespace vrax::client::tun
