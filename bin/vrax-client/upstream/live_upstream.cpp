#include "bin/vrax-client/upstream/live_upstream.hpp"

#include "vrax-cloak/transport/establish.hpp"
#include "vrax-dns/bootstrap/dns_bootstrap.hpp"
#include "vrax-dns/lookup/direct_servers.hpp"

namespace vrax::upstream {

namespace {

asio::ip::tcp::endpoint to_endpoint(const SocketAddress& a) {
  if (a.ip.is_v4()) return {asio::ip::address_v4(a.ip.v4().octets), a.port};
  return {asio::ip::address_v6(a.ip.v6().octets), a.port};
}

struct TlsPending final : PendingTunnel {
  explicit TlsPending(std::unique_ptr<tls::TlsConnection> c) : tls(std::move(c)) {}
  std::unique_ptr<tls::TlsConnection> tls;
};

class TransportEstablisher final : public Establisher {
 public:
  TransportEstablisher(const config::ClientConfig& config, TunnelSockets sockets) {
    settings_.max_streams_per_conn = config.pool_max_streams_per_conn;
    settings_.bind_device = std::move(sockets.bind_device);
  }

  asio::awaitable<std::expected<std::unique_ptr<PendingTunnel>, std::string>> attempt(
      const config::UpstreamConfig& upstream, SocketAddress address, std::size_t) override {
    auto settings = transport::upstream_settings(upstream);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    // The race has already waited this attempt's stagger.
    auto tls = co_await transport::attempt(to_endpoint(address), *settings, settings_);
    if (!tls) co_return std::unexpected(tls.error().to_string());
    co_return std::make_unique<TlsPending>(std::move(*tls));
  }

  asio::awaitable<std::expected<ReadyTunnel, std::string>> finish(const config::UpstreamConfig&,
                                                                  std::unique_ptr<PendingTunnel> attempt) override {
    auto tunnel = co_await transport::finish(std::move(static_cast<TlsPending&>(*attempt).tls), settings_);
    if (!tunnel) co_return std::unexpected(tunnel.error().to_string());
    co_return ReadyTunnel{std::move(tunnel->mux), tunnel->caps.caps.flags};
  }

 private:
  transport::EstablishSettings settings_;
};

class DirectResolver final : public AddressResolver {
 public:
  explicit DirectResolver(const config::ClientConfig& config) : dns_(dns::direct_server_config(config.dns)) {}

  asio::awaitable<std::expected<std::vector<SocketAddress>, std::string>> resolve_server(
      std::string server_text) override {
    auto r = co_await dns::resolve_server(std::move(server_text), dns_);
    if (!r) co_return std::unexpected(r.error().to_string());
    co_return std::move(*r);
  }

  asio::awaitable<std::expected<std::vector<SocketAddress>, std::string>> resolve_server_or_fail(
      config::UpstreamConfig upstream) override {
    auto r = co_await dns::resolve_server_or_fail(std::move(upstream), dns_);
    if (!r) co_return std::unexpected(r.error().to_string());
    co_return std::move(*r);
  }

 private:
  dns::DirectServerConfig dns_;
};

}  // namespace

std::shared_ptr<Establisher> make_transport_establisher(const config::ClientConfig& config, TunnelSockets sockets) {
  return std::make_shared<TransportEstablisher>(config, std::move(sockets));
}

std::shared_ptr<AddressResolver> make_direct_resolver(const config::ClientConfig& config) {
  return std::make_shared<DirectResolver>(config);
}

std::shared_ptr<UpstreamManager> make_upstream_manager(asio::any_io_executor executor,
                                                       const config::ClientConfig& config,
                                                       UpstreamManagerOptions options, TunnelSockets sockets) {
  return UpstreamManager::create(std::move(executor), config, make_transport_establisher(config, std::move(sockets)),
                                 make_direct_resolver(config), std::move(options));
}

}  // namespace vrax::upstream
