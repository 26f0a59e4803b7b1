// The direct UDP socket: bound to the physical device, so that its datagrams
// leave through the physical network whatever the half-default routes say,
// and held together with the host-route leases of the peers it sends to.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "bin/vrax-client/tun/direct_udp/direct_udp_relay.hpp"
#include "bin/vrax-client/tun/host_route_leases.hpp"
#include "bin/vrax-client/tun/tcp_relay.hpp"

namespace vrax::client::tun {

// The largest UDP payload of an IPv4 packet, with room to spare; one buffer
// per socket, allocated once.
inline constexpr std::size_t direct_udp_receive_buffer_size = 65'763;

// resolve_direct_udp_target: an IPv4 address as is; a name through `names`
// (the direct lookup), its first IPv4 address outside the fake-IP range,
// which would lead back into the adapter.
asio::awaitable<std::expected<Ipv4, DirectUdpError>> resolve_direct_udp_target(const TargetAddress& target,
                                                                               inbound::DirectNameLookup* names);

// acquire_direct_lease: a lease on the host route of `address` through the
// physical gateway, kept at least `linger` from now; nothing when the address
// needs no route or the services install none.
asio::awaitable<std::expected<std::optional<HostRouteLease>, DirectUdpError>> acquire_direct_lease(
    const Ipv4& address, const TunRelayServices& services,
    std::chrono::steady_clock::duration linger = DirectUdpTimings{}.lease_linger);

struct DirectUdpSocket {
  asio::ip::udp::socket socket;
  std::vector<HostRouteLease> leases;  // empty when the first target needs no route
};

// open_direct_udp_socket leases the route of `first_target`, then binds
// 0.0.0.0:`app_port` so that peers see the port the application chose, or an
// ephemeral port (with one warning line) when that port is taken here.
asio::awaitable<std::expected<DirectUdpSocket, DirectUdpError>> open_direct_udp_socket(
    std::uint16_t app_port, const Ipv4& first_target, const TunRelayServices& services,
    std::chrono::steady_clock::duration linger = DirectUdpTimings{}.lease_linger);

}  // namespace vrax::client::tun
