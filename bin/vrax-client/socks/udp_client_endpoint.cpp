#include "bin/vrax-client/socks/udp_client_endpoint.hpp"

#include <algorithm>
#include <variant>

namespace vrax::inbound {

namespace {

// One form per address: the relay socket is IPv4, the TCP peer may show as mapped.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<asio::ip::address> named_address(const TargetAddress& requested) {
  const auto nonzero = [](const auto& octets) {
    return std::any_of(octets.begin(), octets.end(), [](std::uint8_t b) { return b != 0; });
  };
  if (const auto* v4 = std::get_if<Ipv4>(&requested); v4 && nonzero(v4->octets))
    return asio::ip::address_v4(v4->octets);
  if (const auto* v6 = std::get_if<Ipv6>(&requested); v6 && nonzero(v6->octets))
    return unmapped(asio::ip::address_v6(v6->octets));
  return std::nullopt;
}

}  // namespace

UdpClientEndpoint::UdpClientEndpoint(const asio::ip::address& tcp_peer, const TargetAddress& requested,
                                     std::uint16_t requested_port)
    : address_(named_address(requested).value_or(unmapped(tcp_peer))) {
  if (requested_port != 0) port_ = requested_port;
}

bool UdpClientEndpoint::admit(const asio::ip::udp::endpoint& source) {
  if (unmapped(source.address()) != address_) return false;
  if (!port_) port_ = source.port();
  return source.port() == *port_;
}

std::optional<asio::ip::udp::endpoint> UdpClientEndpoint::reply_to() const {
  if (!port_) return std::nullopt;
  return asio::ip::udp::endpoint(address_, *port_);
}

}  // namespace vrax::inbound
