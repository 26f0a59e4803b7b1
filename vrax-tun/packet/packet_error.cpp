/*
 * Maps each PacketError to a fixed English description. The views point at string literals, so a
 * caller may keep them for as long as it likes.
 */
#include "vrax-tun/packet/packet_error.hpp"

namespace vrax::tun {

std::string_view to_string(PacketError e) {
  // There is no default label, so a compiler that checks enum switches can point out an enumerator
  // added without a text.
  switch (e) {
    case PacketError::ShortPacket: return "packet shorter than an IPv4 header";
    case PacketError::NotIpv4: return "not an IPv4 packet";
    case PacketError::BadHeaderLength: return "invalid IPv4 header length";
    case PacketError::Fragment: return "IPv4 fragment";
    case PacketError::BadTotalLength: return "invalid IPv4 total length";
    case PacketError::OtherProtocol: return "neither TCP nor UDP";
    case PacketError::ShortTcpHeader: return "TCP segment shorter than its header";
    case PacketError::BadDataOffset: return "invalid TCP data offset";
    case PacketError::LoopbackDestination: return "UDP datagram to a loopback address";
    case PacketError::ShortUdpHeader: return "UDP datagram shorter than its header";
    case PacketError::BadUdpLength: return "invalid UDP length";
    case PacketError::LocalDiscovery: return "local discovery or broadcast datagram";
    case PacketError::PayloadTooLarge: return "packet would exceed 65535 bytes";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "unknown packet error";
}

}  // namespace vrax::tun
