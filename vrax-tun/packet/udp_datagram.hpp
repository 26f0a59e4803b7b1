// UDP datagrams in IPv4 (RFC 768): the reader for what the application sends
// and the builder for replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "vrax-core/bytes.hpp"
#include "vrax-tun/packet/flow_key.hpp"
#include "vrax-tun/packet/ipv4_packet.hpp"
#include "vrax-tun/packet/packet_error.hpp"

namespace vrax::tun {

inline constexpr std::size_t udp_header_len = 8;
// max_udp_payload is the largest payload of one IPv4 datagram (65535 - 20 - 8).
inline constexpr std::size_t max_udp_payload = max_packet_len - ipv4_header_len - udp_header_len;

struct UdpDatagram {
  FlowKey key;       // as the packet names it: source first
  ByteSpan payload;  // the UDP length minus 8 bytes; aliases the packet
};

// parse_udp checks the lengths only; the checksum is not verified and bytes
// after the UDP length are ignored.
std::expected<UdpDatagram, PacketError> parse_udp(const Ipv4Packet& packet);

// build_udp_datagram writes one complete IPv4 packet from key.src to key.dst;
// a payload over max_udp_payload is refused (callers cut replies first).
std::expected<Bytes, PacketError> build_udp_datagram(const FlowKey& key, ByteSpan payload);

}  // namespace vrax::tun
