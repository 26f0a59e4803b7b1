#include "bin/vrax-client/tun/tun_startup.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>

#include "bin/vrax-client/tun/tcp_relay.hpp"
#include "platform/tun_device.hpp"
#include "vrax-core/output.hpp"
#include "vrax-routing/attribution/process_attribution.hpp"
#include "vrax-tun/proxy/packet_path.hpp"
#include "vrax-tun/routes/route_start.hpp"

namespace vrax::client::tun {

namespace {

using InstalledRoutes = std::vector<platform::InstalledRoute>;

// on_blocking runs `work` on the blocking pool and resumes the caller with its result.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> on_blocking(asio::any_io_executor blocking, Work work) {
  using Result = std::invoke_result_t<Work&>;
  co_return co_await asio::co_spawn(
      blocking, [&work]() -> asio::awaitable<Result> { co_return work(); }, asio::use_awaitable);
}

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

// teardown_on_end: what runs when the packet path ends. The route commands
// block, so they go to the blocking pool.
std::function<void()> teardown_on_end(const TunStartInputs& in, std::optional<InstalledRoutes> installed) {
  if (!installed) return [] {};
  return [commands = in.commands, pinned = in.pinned_routes, blocking = in.blocking, routes = std::move(*installed)] {
    asio::post(blocking, [commands, pinned, routes] {
      const auto pinned_routes = pinned ? pinned->installed() : std::vector<platform::GatewayRoute>{};
      vrax::tun::tear_down_routes(*commands, routes, pinned_routes);
    });
  };
}

std::shared_ptr<const TunRelayServices> relay_services(const TunStartInputs& in) {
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
  services.blocking = in.blocking;
  return std::make_shared<const TunRelayServices>(std::move(services));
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

  auto on_accept = [executor = in.executor,
                    services = relay_services(in)](std::shared_ptr<vrax::tun::CapturedTcpStream> stream) {
    start_tcp_relay(executor, std::move(stream), services);
  };
  vrax::tun::start_packet_path(in.executor, std::shared_ptr<platform::TunDevice>(std::move(*device)),
                               vrax::tun::PacketPathSettings{mtu}, std::move(on_accept),
                               teardown_on_end(in, std::move(installed)));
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
