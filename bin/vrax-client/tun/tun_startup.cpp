#include "bin/vrax-client/tun/tun_startup.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>

#include "bin/vrax-client/tun/flows/udp_flows.hpp"
#include "bin/vrax-client/tun/on_blocking.hpp"
#include "bin/vrax-client/tun/tcp_relay.hpp"
#include "platform/socket_options.hpp"
#include "platform/tun_device.hpp"
#include "vrax-core/output.hpp"
#include "vrax-routing/attribution/process_attribution.hpp"
#include "vrax-tun/proxy/packet_path.hpp"
#include "vrax-tun/routes/route_start.hpp"

namespace vrax::client::tun {

namespace {

using InstalledRoutes = std::vector<platform::InstalledRoute>;

// A host route through the physical gateway takes every program's packets
// to that host past the adapter, and strands the connections opened while it
// existed when it goes. Where the sockets of direct egress are bound to the
// physical device and that binding decides their way out, no host route is
// installed at all; elsewhere direct TCP keeps its route only around the
// connect, with no linger beyond it.
constexpr std::chrono::seconds direct_tcp_route_linger{0};

vrax::tun::RouteSettings route_settings(const config::ClientConfig& config) {
  const auto& tun = *config.tun;
  return {tun.interface_name, tun.address, upstream_bypass_hosts(config), tun.bypass_routes, tun.dns_servers};
}

asio::awaitable<std::optional<InstalledRoutes>> apply_routes(const TunStartInputs& in) {
  if (!in.physical_route) {
    write_stderr_line("tun: route setup failed: gateway discovery task failed: " + in.physical_route.error());
    co_return std::nullopt;
  }
  std::optional<Ipv4> gateway;
  if (*in.physical_route) gateway = (*in.physical_route)->gateway;
  const auto settings = route_settings(*in.config);
  co_return co_await on_blocking(in.blocking, [&] { return vrax::tun::apply_routes(*in.commands, gateway, settings); });
}

// teardown_on_end: what runs when the packet path ends: the routes of
// start-up, the resolver's and the leased host routes of direct egress go
// together. The route commands block, so they go to the blocking pool.
std::function<void()> teardown_on_end(const TunStartInputs& in, std::optional<InstalledRoutes> installed,
                                      std::shared_ptr<HostRouteLeaseTable> host_routes) {
  auto tear_down = [commands = in.commands, pinned = in.pinned_routes, blocking = in.blocking,
                    routes = std::move(installed)](std::vector<platform::GatewayRoute> leased) {
    asio::post(blocking, [commands, pinned, routes, leased = std::move(leased)] {
      if (!routes) {
        for (const auto& route : leased)
          (void)commands->delete_gateway_route(to_string(route.network) + "/32", to_string(route.gateway));
        return;
      }
      auto gateway_routes = pinned ? pinned->installed() : std::vector<platform::GatewayRoute>{};
      gateway_routes.insert(gateway_routes.end(), leased.begin(), leased.end());
      vrax::tun::tear_down_routes(*commands, *routes, gateway_routes);
    });
  };
  return [tear_down = std::move(tear_down), host_routes = std::move(host_routes)] {
    if (host_routes) host_routes->take_routes(tear_down);
    else tear_down({});
  };
}

std::shared_ptr<const TunRelayServices> relay_services(const TunStartInputs& in,
                                                       std::shared_ptr<HostRouteLeaseTable> host_routes) {
  TunRelayServices services;
  services.config = in.config;
  services.router = in.router;
  services.upstreams = in.upstreams;
  services.fake_ips = in.fake_ips;
  if (names_processes(*in.config))
    services.process_name_of = [attribution = routing::make_system_process_attribution()](const SocketAddress& local) {
      auto owner = attribution->attribute(local);
      return owner ? std::optional<std::string>(std::move(owner->name)) : std::nullopt;
    };
  if (in.physical_route) services.physical_route = *in.physical_route;
  services.host_routes = std::move(host_routes);
  services.blocking = in.blocking;
  return std::make_shared<const TunRelayServices>(std::move(services));
}

// udp_flow_handler: hands the packet path's UDP ingress to the flow
// manager, whose flows share one context: the relay's services and ways out,
// the device's outbound queue and the two logs.
vrax::tun::UdpFlowHandler udp_flow_handler(asio::any_io_executor executor,
                                           std::shared_ptr<const TunRelayServices> services, TcpRelayEgress egress) {
  return [executor = std::move(executor), services = std::move(services), egress = std::move(egress)](
             std::shared_ptr<vrax::tun::UdpIngressQueue> ingress,
             std::shared_ptr<vrax::tun::OutboundPacketQueue> outbound) {
    auto context = std::make_shared<UdpFlowContext>();
    context->services = services;
    context->egress = egress;
    context->game = game::GameSettings::from_config(*services->config);
    context->outbound = std::move(outbound);
    context->drop_log = std::make_shared<UdpDropLog>();
    context->game_log = std::make_shared<GamePolicyWriter>();
    start_udp_flows(executor, std::move(ingress), std::move(context));
  };
}

}  // namespace

std::uint16_t effective_mtu(std::uint16_t configured) { return configured == 0 ? 1420 : configured; }

asio::awaitable<PhysicalRouteResult> discover_physical_route(std::shared_ptr<platform::TunRouteCommands> commands,
                                                             asio::any_io_executor blocking) {
  try {
    co_return co_await on_blocking(std::move(blocking), [&] { return commands->discover_default_route(); });
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

bool names_processes(const config::ClientConfig& config) {
  if (!config.tanquil_process_names.empty()) return true;
  return config.routing &&
         std::ranges::any_of(config.routing->rules, [](const auto& rule) { return !rule.match_process_name.empty(); });
}

std::vector<IpAddress> upstream_bypass_hosts(const config::ClientConfig& config) {
  std::vector<IpAddress> hosts;
  for (const auto& upstream : config.upstreams) {
    for (const auto& pinned : upstream.pinned_addresses) {
      if (std::ranges::find(hosts, pinned.ip) == hosts.end()) hosts.push_back(pinned.ip);
    }
  }
  return hosts;
}

asio::awaitable<void> run_tun_startup(TunStartInputs in) {
  const config::TunConfig& tun = *in.config->tun;
  const std::uint16_t mtu = effective_mtu(tun.mtu);
  auto device = co_await on_blocking(in.blocking, [&] { return platform::open_tun_device(tun.interface_name, mtu); });
  if (!device) {
    write_stderr_line(platform::tun_open_failure_line(tun.interface_name, device.error()));
    co_return;
  }
  auto installed = co_await apply_routes(in);
  std::shared_ptr<HostRouteLeaseTable> host_routes;
  if (in.physical_route && *in.physical_route && platform::bound_sockets_need_host_routes())
    host_routes = HostRouteLeaseTable::create((*in.physical_route)->gateway, in.commands, in.executor, in.blocking,
                                              direct_tcp_route_linger);

  auto services = relay_services(in, host_routes);
  auto egress = egress_from(*services);
  auto on_accept = [executor = in.executor, services, egress](std::shared_ptr<vrax::tun::CapturedTcpStream> stream) {
    start_tcp_relay(executor, std::move(stream), services, egress);
  };
  vrax::tun::start_packet_path(in.executor, std::shared_ptr<platform::TunDevice>(std::move(*device)),
                               vrax::tun::PacketPathSettings{mtu}, std::move(on_accept),
                               udp_flow_handler(in.executor, services, egress),
                               teardown_on_end(in, std::move(installed), std::move(host_routes)));
  write_stdout_line("vrax-tun: Velmora adapter `" + tun.interface_name + "` active (MTU " + std::to_string(mtu) + ")");
}

void start_tun_startup(TunStartInputs inputs) {
  auto executor = inputs.executor;
  asio::co_spawn(executor, run_tun_startup(std::move(inputs)), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      write_stderr_line(std::string("tun: start-up task failed: ") + e.what());
    }
  });
}

}  // namespace vrax::client::tun
