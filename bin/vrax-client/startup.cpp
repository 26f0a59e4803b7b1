#include "bin/vrax-client/startup.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "bin/vrax-client/command_line.hpp"
#include "bin/vrax-client/config_file.hpp"
#include "bin/vrax-client/startup_report.hpp"
#include "vrax-core/output.hpp"
#include "vrax-routing/config/config_load.hpp"
#include "vrax-routing/config/config_validate.hpp"

namespace vrax::client {

namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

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

// ---- Subsystem seams. Each does nothing until its subsystem lands. ----

// Removes half-default routes a killed earlier run left bound to this address.
asio::awaitable<void> remove_stale_routes(Runtime&, const config::TunAddress&) { co_return; }

// Start-up address lookup of one upstream's `server`. An empty list means
// nothing is pinned: the upstream resolves its name on demand.
asio::awaitable<std::expected<std::vector<SocketAddress>, std::string>> lookup_upstream_server(
    Runtime&, const config::UpstreamConfig&) {
  co_return std::vector<SocketAddress>{};
}

// Loads geosite files and the GeoIP database and compiles the rules (a
// built-in rule set when [routing] is absent); errors are "routing: …".
asio::awaitable<StartupResult> build_router(Runtime&, SharedState&) { co_return StartupResult{}; }

// The upstream manager (pools, health, counters) and the inbound backoff table.
void build_upstream_manager(Runtime&, SharedState&) {}

// The control endpoint task; it always runs.
void start_control_endpoint(Runtime&, const SharedState&) {}

// Builds the split-DNS resolver and its fake-IP pool on `listen`, binds its
// UDP socket (a failure ends start-up) and TCP listener, starts its task and
// prints its listening line.
asio::awaitable<StartupResult> start_dns_resolver(Runtime&, SharedState&, const SocketAddress&) {
  co_return StartupResult{};
}

// The TUN start-up task; it reports its own failures and never ends the process.
void start_tun(Runtime&, const SharedState&) {}

// Pre-handshakes pooled connections in the background.
void start_pool_warm_up(Runtime&, const SharedState&) {}

// Prints the router's default action in its display form.
void print_default_action(const SharedState&) {}

// The accept loop of the mixed inbound; returns only with an accept error.
// Until the connection handlers exist the port stays bound and nothing is
// accepted.
asio::awaitable<StartupResult> serve_mixed_inbound(Runtime&, SharedState, tcp::acceptor listener) {
  asio::steady_timer never(listener.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(nothrow);
  co_return StartupResult{};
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

asio::awaitable<void> clean_stale_routes(Runtime& runtime, const config::TunConfig& tun) {
  if (auto address = config::parse_tun_address(tun.address)) {
    co_await remove_stale_routes(runtime, *address);
    co_return;
  }
  write_stderr_line("warn: [tun].address `" + tun.address +
               "` could not be parsed for stale-route cleanup; leaving existing half-default routes untouched");
}

asio::awaitable<void> pin_upstream_addresses(Runtime& runtime, config::ClientConfig& config) {
  for (auto& upstream : config.upstreams) {
    auto pinned = co_await lookup_upstream_server(runtime, upstream);
    if (pinned) {
      upstream.pinned_addresses = std::move(*pinned);
    } else {
      write_stderr_line("warn: upstream `" + upstream.id + "` startup DNS lookup failed (" + pinned.error() +
                   "); falling back to live DNS on demand");
    }
  }
  for (const auto& upstream : config.upstreams) {
    if (!upstream.pinned_addresses.empty()) write_stderr_line(pinned_line(upstream));
  }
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

  if (tun_enabled(config)) co_await clean_stale_routes(runtime, *config.tun);
  co_await pin_upstream_addresses(runtime, config);
  if (config.gpu_offload_experimental) write_stderr_line(gpu_offload_warning);
  write_stdout_line(summary_line(config));

  SharedState state;
  state.config = std::make_shared<const config::ClientConfig>(std::move(config));
  const config::ClientConfig& frozen = *state.config;

  if (auto ok = co_await build_router(runtime, state); !ok) co_return ok;
  build_upstream_manager(runtime, state);
  state.active = std::make_shared<std::atomic<bool>>(true);
  start_control_endpoint(runtime, state);

  if (frozen.dns) {
    const auto listen = parse_socket_address(frozen.dns->listen);
    if (!listen) {
      co_return std::unexpected(StartupError::message("dns.listen is not a valid socket address: " +
                                                      std::string(socket_address_parse_reason)));
    }
    if (auto ok = co_await start_dns_resolver(runtime, state, *listen); !ok) co_return ok;
  }
  if (tun_enabled(frozen)) start_tun(runtime, state);

  auto listener = bind_listener(runtime, frozen.effective_mixed_listen);
  if (!listener) co_return fail_io(listener.error());
  std::error_code ec;
  const auto bound = listener->local_endpoint(ec);
  if (ec) co_return fail_io(ec);
  write_stdout_line("vrax-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on " + from_endpoint(bound).to_string());

  start_pool_warm_up(runtime, state);
  print_default_action(state);
  co_return co_await serve_mixed_inbound(runtime, state, std::move(*listener));
}

}  // namespace vrax::client
