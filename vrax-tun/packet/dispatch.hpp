// dispatch_packet: what the ingress task does with one packet from the TUN
// device. TCP segments go to the endpoint, UDP datagrams to the flows; the
// error says why anything else is dropped.
#pragma once

#include <expected>
#include <variant>

#include "vrax-core/bytes.hpp"
#include "vrax-tun/packet/packet_error.hpp"
#include "vrax-tun/packet/tcp_segment.hpp"
#include "vrax-tun/packet/udp_datagram.hpp"

namespace vrax::tun {

using IngressPacket = std::variant<TcpSegment, UdpDatagram>;

// local_broadcast is the broadcast address of the default TUN network
// 10.7.0.2/24, dropped whatever address the device was given.
inline constexpr Ipv4 local_broadcast{{10, 7, 0, 255}};

// is_discovery_port: the ports of local discovery protocols (NetBIOS, SSDP,
// WS-Discovery, mDNS, LLMNR, Steam), which must not leave the machine.
bool is_discovery_port(std::uint16_t port);

// is_local_discovery: multicast, broadcast and the discovery ports.
bool is_local_discovery(const FlowKey& key);

std::expected<IngressPacket, PacketError> dispatch_packet(ByteSpan packet);

}  // namespace vrax::tun
