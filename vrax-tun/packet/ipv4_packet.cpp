/*
 * Checks an incoming IPv4 header and slices out its payload without copying, and writes the fixed
 * 20-byte header of outgoing packets. Parsing tests each length before relying on it.
 */
#include "vrax-tun/packet/ipv4_packet.hpp"

#include "vrax-tun/packet/checksum.hpp"

namespace vrax::tun {

namespace {

constexpr std::uint16_t more_fragments = 0x2000;
constexpr std::uint16_t fragment_offset_mask = 0x1FFF;
constexpr std::uint16_t dont_fragment = 0x4000;
constexpr std::uint8_t default_ttl = 64;

Ipv4 address_at(ByteSpan in, std::size_t at) { return Ipv4{{in[at], in[at + 1], in[at + 2], in[at + 3]}}; }

}  // namespace

std::expected<Ipv4Packet, PacketError> parse_ipv4(ByteSpan packet) {
  if (packet.size() < ipv4_header_len) return std::unexpected(PacketError::ShortPacket);
  if ((packet[0] >> 4) != 4) return std::unexpected(PacketError::NotIpv4);
  // The low nibble counts 4-byte words: 0x46 gives 6, a 24-byte header with 4 bytes of options.
  const std::size_t header_len = std::size_t{packet[0] & 0x0Fu} * 4;
  if (header_len < ipv4_header_len || header_len > packet.size()) return std::unexpected(PacketError::BadHeaderLength);
  // Both tests are needed: a first fragment has offset 0 but the flag set, a last one has the flag
  // clear but a nonzero offset.
  const auto fragment = load_be16(packet, 6);
  if ((fragment & more_fragments) != 0 || (fragment & fragment_offset_mask) != 0)
    return std::unexpected(PacketError::Fragment);
  const std::size_t total_len = load_be16(packet, 2);
  // Keeps the subtraction below from wrapping and the payload inside the packet.
  if (total_len < header_len || total_len > packet.size()) return std::unexpected(PacketError::BadTotalLength);
  return Ipv4Packet{address_at(packet, 12), address_at(packet, 16), packet[9],
                    packet.subspan(header_len, total_len - header_len)};
}

void append_ipv4_header(Bytes& out, const Ipv4& src, const Ipv4& dst, std::uint8_t protocol, std::uint16_t total_len) {
  const auto start = out.size();
  out.push_back(0x45);
  out.push_back(0);  // type of service
  append_be16(out, total_len);
  append_be16(out, 0);  // identification
  append_be16(out, dont_fragment);
  out.push_back(default_ttl);
  out.push_back(protocol);
  append_be16(out, 0);  // checksum, filled below
  out.insert(out.end(), src.octets.begin(), src.octets.end());
  out.insert(out.end(), dst.octets.begin(), dst.octets.end());
  // Summed while the checksum field is still zero, and from start, since out may already hold
  // other bytes.
  const auto sum = internet_checksum(ByteSpan(out).subspan(start, ipv4_header_len));
  out[start + 10] = static_cast<std::uint8_t>(sum >> 8);
  out[start + 11] = static_cast<std::uint8_t>(sum);
}

}  // namespace vrax::tun
