// TCP segments in IPv4 (RFC 793, options of RFC 7323 and RFC 879): the reader
// for what the application sends and the builder for what the client answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "vrax-core/bytes.hpp"
#include "vrax-tun/packet/flow_key.hpp"
#include "vrax-tun/packet/ipv4_packet.hpp"
#include "vrax-tun/packet/packet_error.hpp"

namespace vrax::tun {

inline constexpr std::size_t tcp_header_len = 20;

namespace tcp_flags {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
}  // namespace tcp_flags

struct TcpSegment {
  FlowKey key;  // as the packet names it: source first
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss{};          // option kind 2
  std::optional<std::uint8_t> window_shift{};  // option kind 3, as sent (not capped)
  ByteSpan payload{};                          // aliases the packet

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

// parse_tcp reads the segment an IPv4 packet carries. Options are read
// within the header only; a malformed option ends the option list and keeps
// what came before it. The checksum is not verified.
std::expected<TcpSegment, PacketError> parse_tcp(const Ipv4Packet& packet);

// OutgoingTcpSegment is everything the builder needs; `key` names the packet's
// own source and destination.
struct OutgoingTcpSegment {
  FlowKey key;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0xFFFF;
  std::optional<std::uint16_t> mss{};
  std::optional<std::uint8_t> window_shift{};
  ByteSpan payload{};
  // partial_checksum: the TCP checksum field gets the pseudo-header's sum
  // only (folded, not complemented), for a device that completes it.
  bool partial_checksum = false;
};

// build_tcp_segment writes one complete IPv4 packet: options MSS, then window
// scale, then NOPs to a multiple of four bytes; TCP and IPv4 checksums filled
// (the TCP one partially when the segment asks for it).
std::expected<Bytes, PacketError> build_tcp_segment(const OutgoingTcpSegment& segment);

// cut_super_segment cuts a super-segment this side built into the segments a
// device would have cut from it: `segment_size` payload bytes each, the last
// one shorter; PSH and FIN on the last only; every checksum whole. For a
// device that refused it. OtherProtocol when the packet is not TCP.
std::expected<std::vector<Bytes>, PacketError> cut_super_segment(ByteSpan packet, std::uint16_t segment_size);

}  // namespace vrax::tun
