// IPv4 packets as the TUN device delivers them (RFC 791). Only what the
// client answers is accepted: unfragmented IPv4; options are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "vrax-core/bytes.hpp"
#include "vrax-core/target_address.hpp"
#include "vrax-tun/packet/packet_error.hpp"

namespace vrax::tun {

inline constexpr std::size_t ipv4_header_len = 20;
// max_packet_len is the largest packet the total-length field can describe.
inline constexpr std::size_t max_packet_len = 65535;
inline constexpr std::uint8_t protocol_tcp = 6;
inline constexpr std::uint8_t protocol_udp = 17;

// OutgoingPacket: one IPv4 packet for the device. A TCP packet with a
// segment_size carries more payload than one segment, and the device cuts it
// into segments of that many payload bytes; only a device that takes such
// super-segments gets one.
struct OutgoingPacket {
  Bytes bytes;
  std::uint16_t segment_size = 0;
};

struct Ipv4Packet {
  Ipv4 src;
  Ipv4 dst;
  std::uint8_t protocol = 0;
  // payload aliases the input: the bytes after the header up to the total
  // length; bytes after the total length are ignored.
  ByteSpan payload;
};

// parse_ipv4 validates one packet; the header checksum is not verified (the
// device hands over what the local stack built).
std::expected<Ipv4Packet, PacketError> parse_ipv4(ByteSpan packet);

// append_ipv4_header writes the header of a packet the client sends: IHL 5,
// identification 0, don't-fragment, TTL 64, with its checksum.
void append_ipv4_header(Bytes& out, const Ipv4& src, const Ipv4& dst, std::uint8_t protocol, std::uint16_t total_len);

}  // namespace vrax::tun
