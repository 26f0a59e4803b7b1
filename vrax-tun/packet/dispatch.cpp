/*
 * Turns one raw packet into a TCP segment or a UDP datagram, or into the error of the first check
 * that failed. TCP is returned as soon as it parses, while UDP must also pass the loopback and
 * discovery filters.
 */
#include "vrax-tun/packet/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vrax::tun {

namespace {

constexpr std::array<std::uint16_t, 8> discovery_ports = {137, 138, 139, 1900, 3702, 5353, 5355, 27036};

}  // namespace

bool is_discovery_port(std::uint16_t port) { return std::ranges::find(discovery_ports, port) != discovery_ports.end(); }

bool is_local_discovery(const FlowKey& key) {
  const auto& d = key.dst.octets;
  // Keeps the top four bits, so 224 to 239 match; 255 gives 240, which is why broadcast has its
  // own test.
  if ((d[0] & 0xF0) == 224) return true;
  if (key.dst == Ipv4{{255, 255, 255, 255}} || key.dst == local_broadcast) return true;
  return is_discovery_port(key.dst_port);
}

std::expected<IngressPacket, PacketError> dispatch_packet(ByteSpan packet) {
  auto ip = parse_ipv4(packet);
  if (!ip) return std::unexpected(ip.error());
  if (ip->protocol == protocol_tcp) {
    auto segment = parse_tcp(*ip);
    if (!segment) return std::unexpected(segment.error());
    return *segment;
  }
  if (ip->protocol != protocol_udp) return std::unexpected(PacketError::OtherProtocol);
  // Tested before parsing, so even a malformed loopback datagram reports this reason.
  if (ip->dst.octets[0] == 127) return std::unexpected(PacketError::LoopbackDestination);
  auto datagram = parse_udp(*ip);
  if (!datagram) return std::unexpected(datagram.error());
  if (is_local_discovery(datagram->key)) return std::unexpected(PacketError::LocalDiscovery);
  return *datagram;
}

}  // namespace vrax::tun
