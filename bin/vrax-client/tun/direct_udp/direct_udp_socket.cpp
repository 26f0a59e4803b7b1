/*
 * Turns a flow's target into an IPv4 address, leases the host route to it and opens a UDP socket
 * on the physical device. The opening function takes an address, so a name has to go through the
 * resolver beforehand. From there the order is lease, socket, device, port, and the lease travels
 * inside the returned struct with the socket. A failing step returns a DirectUdpError, except a
 * refused application port, which falls back to an ephemeral one.
 */
#include "bin/vrax-client/tun/direct_udp/direct_udp_socket.hpp"

#include <asio/this_coro.hpp>
#include <string>
#include <utility>

#include "bin/vrax-client/tun/direct_udp/direct_udp_targets.hpp"
#include "platform/socket_options.hpp"
#include "vrax-core/fake_ip_range.hpp"
#include "vrax-core/output.hpp"

namespace vrax::client::tun {

namespace {

using asio::ip::udp;

DirectUdpError socket_error(const std::error_code& ec) { return {DirectUdpErrc::Socket, ec.message()}; }

udp::endpoint any_address(std::uint16_t port) { return {asio::ip::address_v4::any(), port}; }

}  // namespace

asio::awaitable<std::expected<Ipv4, DirectUdpError>> resolve_direct_udp_target(const TargetAddress& target,
                                                                               inbound::DirectNameLookup* names) {
  if (const auto* v4 = std::get_if<Ipv4>(&target)) co_return *v4;
  const auto* domain = std::get_if<Domain>(&target);
  if (!domain) co_return std::unexpected(DirectUdpError{DirectUdpErrc::NotIpv4, {}});
  if (!names) co_return std::unexpected(DirectUdpError{DirectUdpErrc::NoIpv4Address, domain->name});
  auto answer = co_await names->lookup(domain->name);
  if (!answer) co_return std::unexpected(DirectUdpError{DirectUdpErrc::Lookup, std::move(answer.error())});
  // The order of the answer decides: IPv6 and fake-IP entries are skipped and the first other IPv4
  // address wins. An answer that is empty or holds only skipped entries falls through to
  // NoIpv4Address.
  for (const auto& ip : *answer)
    if (ip.is_v4() && !is_fake_ip(ip.v4())) co_return ip.v4();
  co_return std::unexpected(DirectUdpError{DirectUdpErrc::NoIpv4Address, domain->name});
}

asio::awaitable<std::expected<std::optional<HostRouteLease>, DirectUdpError>> acquire_direct_lease(
    const Ipv4& address, const TunRelayServices& services, std::chrono::steady_clock::duration linger) {
  using Result = std::expected<std::optional<HostRouteLease>, DirectUdpError>;
  if (needs_no_host_route(address)) co_return Result(std::nullopt);
  if (!services.physical_route) co_return std::unexpected(DirectUdpError{DirectUdpErrc::NoGateway, {}});
  if (!services.host_routes) co_return Result(std::nullopt);
  auto lease = co_await services.host_routes->acquire(address, linger);
  if (!lease)
    co_return std::unexpected(DirectUdpError{DirectUdpErrc::RouteInstall, platform::to_string(lease.error())});
  co_return Result(std::move(*lease));
}

asio::awaitable<std::expected<DirectUdpSocket, DirectUdpError>> open_direct_udp_socket(
    std::uint16_t app_port, const Ipv4& first_target, const TunRelayServices& services,
    std::chrono::steady_clock::duration linger) {
  // Taken before the socket exists, so the host route is in place before the caller can send
  // anything, and a refused route costs no socket.
  auto lease = co_await acquire_direct_lease(first_target, services, linger);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  // The executor is named before use: g++ 12 destroys a temporary of a
  // co_await expression twice, which leaves a strand one reference short.
  const auto executor = co_await asio::this_coro::executor;
  DirectUdpSocket opened{udp::socket(executor), {}};
  // The outer check above covers only errors; a success may still hold no lease, and then the
  // vector stays empty.
  if (*lease) opened.leases.push_back(std::move(**lease));

  auto& socket = opened.socket;
  asio::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) co_return std::unexpected(socket_error(ec));
  if (services.physical_route && !services.physical_route->device.empty()) {
    if (auto bound = platform::bind_to_device(socket.native_handle(), services.physical_route->device); !bound)
      co_return std::unexpected(socket_error(bound.error()));
  }
  socket.bind(any_address(app_port), ec);
  if (ec) {
    write_stderr_line("tun-udp: direct UDP could not bind app source port " + std::to_string(app_port) + " (" +
                      ec.message() + "); using an ephemeral physical UDP port");
    // The failed bind leaves the socket open and its device binding in place, so the same socket
    // is bound again, with port 0 letting the system choose. This overwrites the error code, which
    // is why the warning is written first.
    socket.bind(any_address(0), ec);
    if (ec) co_return std::unexpected(socket_error(ec));
  }
  co_return std::move(opened);
}

}  // namespace vrax::client::tun
