/*
 * Converts between IPv4 payload bytes and UDP datagrams. Parsing checks the lengths and returns a
 * view, so the packet's bytes must outlive the result. Building appends the IPv4 header, UDP
 * header and payload in order, then patches the checksum in last, because it covers the finished
 * datagram.
 */
#include "vrax-tun/packet/udp_datagram.hpp"

#include "vrax-tun/packet/checksum.hpp"

namespace vrax::tun {

std::expected<UdpDatagram, PacketError> parse_udp(const Ipv4Packet& packet) {
  const auto in = packet.payload;
  if (in.size() < udp_header_len) return std::unexpected(PacketError::ShortUdpHeader);
  const std::size_t len = load_be16(in, 4);
  // The length field counts the 8 header bytes: 20 gives a 12-byte payload, 8 an empty one.
  if (len < udp_header_len || len > in.size()) return std::unexpected(PacketError::BadUdpLength);
  return UdpDatagram{FlowKey{packet.src, load_be16(in, 0), packet.dst, load_be16(in, 2)},
                     in.subspan(udp_header_len, len - udp_header_len)};
}

std::expected<Bytes, PacketError> build_udp_datagram(const FlowKey& key, ByteSpan payload) {
  if (payload.size() > max_udp_payload) return std::unexpected(PacketError::PayloadTooLarge);
  // Neither cast can overflow: the largest payload, 65507, gives 65515 here and 65535 with the
  // IPv4 header.
  const auto udp_len = static_cast<std::uint16_t>(udp_header_len + payload.size());
  Bytes out;
  out.reserve(ipv4_header_len + udp_len);
  append_ipv4_header(out, key.src, key.dst, protocol_udp, static_cast<std::uint16_t>(ipv4_header_len + udp_len));
  const auto udp_start = out.size();
  append_be16(out, key.src_port);
  append_be16(out, key.dst_port);
  append_be16(out, udp_len);
  append_be16(out, 0);  // checksum, filled below
  append(out, payload);

  InternetChecksum sum;
  // The sum starts with the pseudo-header (addresses, protocol, length), which is never sent.
  sum.add(key.src.octets);
  sum.add(key.dst.octets);
  sum.add_u16(protocol_udp);
  sum.add_u16(udp_len);
  sum.add(ByteSpan(out).subspan(udp_start));
  auto checksum = sum.finish();
  // Zero means "no checksum" in UDP, so a computed zero goes out as all ones.
  if (checksum == 0) checksum = 0xFFFF;
  out[udp_start + 6] = static_cast<std::uint8_t>(checksum >> 8);
  out[udp_start + 7] = static_cast<std::uint8_t>(checksum);
  return out;
}

}  // namespace vrax::tun
