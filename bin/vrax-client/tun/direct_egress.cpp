#include "bin/vrax-client/tun/direct_egress.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "platform/socket_options.hpp"
#include "vrax-core/fake_ip_range.hpp"

namespace vrax::client::tun {

namespace {

using asio::ip::tcp;
using inbound::InboundErrc;
using inbound::InboundError;
using ConnectResult = std::expected<tcp::socket, InboundError>;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// connect_ipv4 is the one connect of direct egress. Its lease on the host
// route ends with it: the source address was chosen while the route existed,
// and the binding to the device carries the rest of the connection.
asio::awaitable<ConnectResult> connect_ipv4(const Ipv4& address, std::uint16_t port,
                                            const platform::DefaultRoute& physical, HostRouteLeaseTable* host_routes) {
  std::optional<HostRouteLease> route;
  if (host_routes) {
    auto lease = co_await host_routes->acquire(address);
    if (!lease)
      co_return std::unexpected(InboundError::make(InboundErrc::HostRouteInstall, platform::to_string(lease.error())));
    route.emplace(std::move(*lease));
  }
  tcp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.open(tcp::v4(), ec);
  if (ec) co_return std::unexpected(InboundError::io(ec));
  if (!physical.device.empty()) {
    if (auto bound = platform::bind_to_device(socket.native_handle(), physical.device); !bound)
      co_return std::unexpected(InboundError::io(bound.error()));
  }
  std::tie(ec) = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4(address.octets), port), nothrow);
  if (ec) co_return std::unexpected(InboundError::io(ec));
  if (auto ok = platform::set_tcp_nodelay(socket.native_handle()); !ok)
    co_return std::unexpected(InboundError::io(ok.error()));
  co_return std::move(socket);
}

asio::awaitable<ConnectResult> connect_name(const std::string& name, std::uint16_t port,
                                            const platform::DefaultRoute& physical, inbound::DirectNameLookup& names,
                                            HostRouteLeaseTable* host_routes) {
  auto answer = co_await names.lookup(name);
  if (!answer) co_return std::unexpected(InboundError::make(InboundErrc::DirectLookup, answer.error()));
  std::optional<InboundError> last;
  for (const auto& ip : *answer) {
    if (!ip.is_v4() || is_fake_ip(ip.v4())) continue;
    auto connected = co_await connect_ipv4(ip.v4(), port, physical, host_routes);
    if (connected) co_return connected;
    last = std::move(connected.error());
  }
  co_return std::unexpected(last ? std::move(*last) : InboundError::make(InboundErrc::NoAddressesResolved));
}

}  // namespace

asio::awaitable<ConnectResult> connect_direct_egress(const TargetAddress& target, std::uint16_t port,
                                                     const platform::DefaultRoute& physical,
                                                     inbound::DirectNameLookup& names,
                                                     HostRouteLeaseTable* host_routes) {
  if (const auto* domain = std::get_if<Domain>(&target))
    co_return co_await connect_name(domain->name, port, physical, names, host_routes);
  const auto* v4 = std::get_if<Ipv4>(&target);
  if (!v4) co_return std::unexpected(InboundError::make(InboundErrc::DirectEgressIpv4Only));
  co_return co_await connect_ipv4(*v4, port, physical, host_routes);
}

}  // namespace vrax::client::tun
