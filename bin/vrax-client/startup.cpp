#include "bin/vrax-client/startup.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "bin/vrax-client/command_line.hpp"
#include "bin/vrax-client/config_file.hpp"
#include "bin/vrax-client/control.hpp"
#include "bin/vrax-client/memory_trim.hpp"
#include "bin/vrax-client/mixed_inbound/serve.hpp"
#include "bin/vrax-client/startup_report.hpp"
#include "bin/vrax-client/tun/tun_startup.hpp"
#include "bin/vrax-client/upstream/live_upstream.hpp"
#include "platform/error_class.hpp"
#include "platform/route_commands.hpp"
#include "vrax-config/config_load.hpp"
#include "vrax-config/config_validate.hpp"
#include "vrax-core/output.hpp"
#include "vrax-dns/bootstrap/dns_bootstrap.hpp"
#include "vrax-dns/lookup/direct_servers.hpp"
#include "vrax-dns/resolver/dns_service.hpp"
#include "vrax-routing/lib/router.hpp"
#include "vrax-tun/routes/route_start.hpp"

namespace vrax::client {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

tcp::endpoint to_endpoint(const SocketAddress& address) {
  if (address.ip.is_v4()) return {asio::ip::address_v4(address.ip.v4().octets), address.port};
  return {asio::ip::address_v6(address.ip.v6().octets), address.port};
}

SocketAddress from_endpoint(const tcp::endpoint& endpoint) {
  const auto a = endpoint.address();
  if (a.is_v4()) return {IpAddress{Ipv4{a.to_v4().to_bytes()}}, endpoint.port()};
  return {IpAddress{Ipv6{a.to_v6().to_bytes()}}, endpoint.port()};
}

std::unexpected<StartupError> fail_io(const std::error_code& code) {
  return std::unexpected(StartupError::io(io_error(code)));
}

// ---- TUN mode ----

// The default route through the physical network: found once, when TUN mode
// or the resolver's host routes need it.
class PhysicalRoute {
 public:
  PhysicalRoute(Runtime& runtime, std::shared_ptr<platform::TunRouteCommands> commands)
      : runtime_(runtime), commands_(std::move(commands)) {}

  // discover asks the route table the first time only.
  asio::awaitable<void> discover() {
    if (!found_) found_ = co_await tun::discover_physical_route(commands_, runtime_.blocking_pool().get_executor());
  }
  // result: what discover found.
  const tun::PhysicalRouteResult& result() const { return *found_; }
  // gateway: absent when there is no route, or none was looked for yet.
  std::optional<Ipv4> gateway() const {
    if (!found_ || !*found_ || !**found_) return std::nullopt;
    return (**found_)->gateway;
  }
  // device: the physical interface the tunnel's own sockets are bound to.
  std::string device() const {
    if (!found_ || !*found_ || !**found_) return {};
    return (**found_)->device;
  }

 private:
  Runtime& runtime_;
  std::shared_ptr<platform::TunRouteCommands> commands_;
  std::optional<tun::PhysicalRouteResult> found_;
};

// remove_stale_routes removes the half-default routes a killed earlier run
// left bound to the adapter's address, before anything else touches routes.
asio::awaitable<void> remove_stale_routes(Runtime& runtime, std::shared_ptr<platform::TunRouteCommands> commands,
                                          const config::TunConfig& tun) {
  co_await asio::co_spawn(
      runtime.blocking_pool().get_executor(),
      [&]() -> asio::awaitable<void> {
        vrax::tun::clean_up_stale_routes_at_start(*commands, tun.address, tun.interface_name);
        co_return;
      },
      asio::use_awaitable);
}

void start_tun(Runtime& runtime, const SharedState& state, std::shared_ptr<platform::TunRouteCommands> commands,
               tun::PhysicalRouteResult physical_route) {
  tun::start_tun_startup(tun::TunStartInputs{state.config, state.router, state.upstreams, state.fake_ips,
                                             state.pinned_routes, std::move(physical_route), std::move(commands),
                                             runtime.executor(), runtime.blocking_pool().get_executor()});
}

// ---- Subsystem tasks ----

// The upstream manager: pools, health, counters. In TUN mode its sockets are
// bound to `bind_device`, the physical interface.
void build_upstream_manager(Runtime& runtime, SharedState& state, std::string bind_device) {
  state.upstreams =
      upstream::make_upstream_manager(runtime.executor(), *state.config, {}, {.bind_device = std::move(bind_device)});
}

// The control endpoint task; it always runs.
void start_control_endpoint(Runtime& runtime, const SharedState& state) {
  start_control(runtime,
                ControlInputs{state.config, state.active, state.router->default_action().display(), state.upstreams});
}

// `strand` serialises the UDP socket's receive loop, the answers that wait
// for a lookup and the direct servers' sockets.
std::shared_ptr<dns::Resolver> build_resolver(const SharedState& state, std::shared_ptr<dns::HostRoutePinner> pinner,
                                              asio::any_io_executor strand) {
  const auto& dns = *state.config->dns;
  const dns::ResolverSettings settings{dns.fake_direct, dns.split_direct_real_dns, dns.fake_ip_ttl_secs};
  return std::make_shared<dns::Resolver>(
      state.router, state.fake_ips,
      dns::make_direct_resolver(dns::direct_server_config(state.config->dns), std::move(strand)), std::move(pinner),
      settings);
}

std::expected<udp::socket, std::error_code> bind_udp(asio::any_io_executor strand, const SocketAddress& address) {
  const udp::endpoint endpoint(to_endpoint(address).address(), address.port);
  udp::socket socket(std::move(strand));
  std::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec) return std::unexpected(ec);
  return socket;
}

std::expected<tcp::acceptor, std::error_code> bind_listener(Runtime& runtime, const SocketAddress& address);

// Builds the split-DNS resolver on `listen`, binds its UDP socket (a failure
// ends start-up) and TCP listener (a failure only disables TCP), starts both
// services and prints the listening line.
asio::awaitable<StartupResult> start_dns_resolver(Runtime& runtime, SharedState& state, const SocketAddress& listen,
                                                  PhysicalRoute& physical_route,
                                                  std::shared_ptr<platform::TunRouteCommands> commands) {
  state.fake_ips = std::make_shared<dns::FakeIpPool>(state.config->dns->fake_ip_capacity);
  if (state.config->dns->split_direct_real_dns) {
    co_await physical_route.discover();
    if (auto gateway = physical_route.gateway()) {
      write_stderr_line("vrax-dns: split-direct real DNS will pin host routes via " + to_string(*gateway));
      state.pinned_routes =
          std::make_shared<dns::HostRoutePinner>(*gateway, std::move(commands), runtime.blocking_pool().get_executor());
    }
  }
  const asio::any_io_executor strand = asio::make_strand(runtime.executor());
  auto resolver = build_resolver(state, state.pinned_routes, strand);

  auto udp_socket = bind_udp(strand, listen);
  if (!udp_socket) co_return fail_io(udp_socket.error());
  auto tcp_listener = bind_listener(runtime, listen);
  if (!tcp_listener) {
    write_stderr_line("vrax-dns: TCP listener disabled on " + listen.to_string() + ": " +
                      platform::display_os_error(tcp_listener.error()));
  }
  const auto udp_executor = udp_socket->get_executor();
  asio::co_spawn(udp_executor, dns::serve_dns_udp(std::move(*udp_socket), resolver), asio::detached);
  if (tcp_listener) {
    asio::co_spawn(runtime.executor(), dns::serve_dns_tcp(std::move(*tcp_listener), resolver), asio::detached);
  }
  write_stdout_line("vrax-dns: split-DNS resolver listening on " + listen.to_string());
  co_return StartupResult{};
}

// Pre-handshakes pooled connections in the background.
void start_pool_warm_up(Runtime&, const SharedState& state) { state.upstreams->start_warm_up(); }

// The accept loop of the mixed inbound; returns only with an accept error.
asio::awaitable<StartupResult> serve_mixed_inbound(Runtime&, SharedState state, tcp::acceptor listener) {
  auto ec = co_await inbound::serve_mixed_inbound(
      std::move(listener), {state.config, state.router, state.upstreams, state.fake_ips, state.active});
  co_return fail_io(ec);
}

// ---- Start-up steps ----

void print_warnings(const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) write_stderr_line(w);
}

std::expected<config::ClientConfig, StartupError> load_and_validate(const std::string& path) {
  auto text = read_config_file(path);
  if (!text) return std::unexpected(StartupError::io(std::move(text.error())));
  auto config = config::load_config(*text);
  if (!config) return std::unexpected(StartupError::config_load(std::move(config.error())));
  std::vector<std::string> warnings;
  auto valid = config::validate_config(*config, warnings);
  print_warnings(warnings);
  if (!valid) return std::unexpected(StartupError::message(std::move(valid.error().message)));
  return std::move(*config);
}

bool tun_enabled(const config::ClientConfig& c) { return c.tun && c.tun->enabled; }

// Start-up lookup of every upstream's server name, one after the other; a
// failed lookup is a warning and leaves that upstream to resolve on demand.
asio::awaitable<void> pin_upstream_addresses(config::ClientConfig& config) {
  co_await dns::pin_upstream_addresses(config.upstreams, dns::direct_server_config(config.dns),
                                       [](std::string_view line) { write_stderr_line(line); });
}

// Geosite files, the GeoIP database, then the rules (a built-in rule set
// without [routing]). Files are read here, before anything listens.
StartupResult build_router(SharedState& state) {
  auto rules = routing::build_router(*state.config);
  if (!rules) return std::unexpected(StartupError::message(rules.error().message()));
  state.router = std::move(*rules);
  return {};
}

std::expected<tcp::acceptor, std::error_code> bind_listener(Runtime& runtime, const SocketAddress& address) {
  const auto endpoint = to_endpoint(address);
  tcp::acceptor listener(runtime.executor());
  std::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return listener;
}

}  // namespace

asio::awaitable<StartupResult> run_startup(Runtime& runtime, std::vector<std::string> args) {
  write_stdout_line(build_line());
  const std::string path = config_path_from_args(args);
  auto loaded = load_and_validate(path);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  config::ClientConfig& config = *loaded;
  config::normalise_game_values(config);

  const auto route_commands = platform::system_route_commands();
  if (tun_enabled(config)) co_await remove_stale_routes(runtime, route_commands, *config.tun);
  co_await pin_upstream_addresses(config);
  if (config.gpu_offload_experimental) write_stderr_line(gpu_offload_warning);
  write_stdout_line(summary_line(config));

  SharedState state;
  state.config = std::make_shared<const config::ClientConfig>(std::move(config));
  const config::ClientConfig& frozen = *state.config;

  if (auto ok = build_router(state); !ok) co_return ok;
  PhysicalRoute physical_route(runtime, route_commands);
  if (tun_enabled(frozen)) co_await physical_route.discover();
  build_upstream_manager(runtime, state, physical_route.device());
  state.active = std::make_shared<std::atomic<bool>>(true);
  start_control_endpoint(runtime, state);

  // Without [dns] the pool still exists, empty, so that reverse lookups find nothing.
  state.fake_ips = std::make_shared<dns::FakeIpPool>(config::DnsConfig{}.fake_ip_capacity);
  if (frozen.dns) {
    const auto listen = parse_socket_address(frozen.dns->listen);
    if (!listen) {
      co_return std::unexpected(StartupError::message("dns.listen is not a valid socket address: " +
                                                      std::string(socket_address_parse_reason)));
    }
    if (auto ok = co_await start_dns_resolver(runtime, state, *listen, physical_route, route_commands); !ok)
      co_return ok;
  }
  if (tun_enabled(frozen)) start_tun(runtime, state, route_commands, physical_route.result());

  auto listener = bind_listener(runtime, frozen.effective_mixed_listen);
  if (!listener) co_return fail_io(listener.error());
  std::error_code ec;
  const auto bound = listener->local_endpoint(ec);
  if (ec) co_return fail_io(ec);
  write_stdout_line("vrax-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on " +
                    from_endpoint(bound).to_string());

  start_pool_warm_up(runtime, state);
  start_memory_trim(runtime.blocking_pool().get_executor());
  write_stdout_line(routing::default_action_line(*state.router));
  co_return co_await serve_mixed_inbound(runtime, state, std::move(*listener));
}

}  // namespace vrax::client
