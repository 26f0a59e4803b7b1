// PacketError: why a packet from the TUN device is not handled, or why one
// could not be built.
#pragma once

#include <string_view>

namespace vrax::tun {

enum class PacketError {
  ShortPacket,          // fewer than the 20 bytes of an IPv4 header
  NotIpv4,              // the version nibble is not 4 (IPv6 included)
  BadHeaderLength,      // IHL below 5 or the header runs past the packet
  Fragment,             // more-fragments set or a nonzero fragment offset
  BadTotalLength,       // total length below the header or past the received bytes
  OtherProtocol,        // neither TCP nor UDP
  ShortTcpHeader,       // fewer than 20 bytes of TCP segment
  BadDataOffset,        // data offset below 5 or past the segment
  LoopbackDestination,  // a UDP datagram to 127.0.0.0/8
  ShortUdpHeader,       // fewer than 8 bytes of UDP datagram
  BadUdpLength,         // UDP length field below 8 or past the datagram
  LocalDiscovery,       // broadcast, multicast or a local discovery port
  PayloadTooLarge,      // a packet to build would pass 65535 bytes
};

std::string_view to_string(PacketError e);

// counts_as_udp_drop tells the reasons that the UDP ingress drop counter
// counts; every other reason drops the packet without a trace.
inline bool counts_as_udp_drop(PacketError e) { return e == PacketError::LocalDiscovery; }

}  // namespace vrax::tun
