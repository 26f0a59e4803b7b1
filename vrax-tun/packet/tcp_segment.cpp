/*
 * Parses TCP segments out of IPv4 payloads, builds complete packets in one buffer, and cuts an
 * oversized packet into smaller ones by running the parser and then the builder once per piece.
 * Parsed payloads are views into the input, so the packet must outlive them. The builder writes
 * headers, options and payload first and fills in the TCP checksum last, because the sum covers
 * all of them.
 */
#include "vrax-tun/packet/tcp_segment.hpp"

#include <algorithm>

#include "vrax-tun/packet/checksum.hpp"

namespace vrax::tun {

namespace {

constexpr std::uint8_t option_end = 0;
constexpr std::uint8_t option_nop = 1;
constexpr std::uint8_t option_mss = 2;
constexpr std::uint8_t option_window_scale = 3;

void read_options(ByteSpan options, TcpSegment& out) {
  std::size_t i = 0;
  while (i < options.size()) {
    const auto kind = options[i];
    if (kind == option_end) return;
    // A NOP is a single byte with no length, so it must be handled before the length is read.
    if (kind == option_nop) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) return;
    const std::size_t len = options[i + 1];
    // The length counts the kind and length bytes too. Zero would keep the loop on the same option
    // forever, and too large a value would read past the options.
    if (len < 2 || len > options.size() - i) return;
    // A known kind with an unexpected length is skipped and leaves the field unset; a repeated
    // option overwrites the earlier value.
    if (kind == option_mss && len == 4) out.mss = load_be16(options, i + 2);
    if (kind == option_window_scale && len == 3) out.window_shift = options[i + 2];
    i += len;
  }
}

void store_be16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::expected<TcpSegment, PacketError> parse_tcp(const Ipv4Packet& packet) {
  const auto in = packet.payload;
  if (in.size() < tcp_header_len) return std::unexpected(PacketError::ShortTcpHeader);
  const std::size_t header_len = (std::size_t{in[12]} >> 4) * 4;
  if (header_len < tcp_header_len || header_len > in.size()) return std::unexpected(PacketError::BadDataOffset);
  TcpSegment s;
  s.key = FlowKey{packet.src, load_be16(in, 0), packet.dst, load_be16(in, 2)};
  s.seq = load_be32(in, 4);
  s.ack = load_be32(in, 8);
  s.flags = in[13];
  s.window = load_be16(in, 14);
  read_options(in.subspan(tcp_header_len, header_len - tcp_header_len), s);
  s.payload = in.subspan(header_len);
  return s;
}

std::expected<Bytes, PacketError> build_tcp_segment(const OutgoingTcpSegment& segment) {
  std::size_t options_len = (segment.mss ? 4 : 0) + (segment.window_shift ? 3 : 0);
  // Rounds up to whole words, as the data offset counts them. Both options take 7 bytes, so 8 are
  // reserved, one NOP is added and the offset byte becomes 0x70 for a 28-byte header.
  options_len = (options_len + 3) / 4 * 4;
  const std::size_t tcp_len = tcp_header_len + options_len + segment.payload.size();
  // Must precede the casts to 16 bits below, which would otherwise cut the lengths short. Without
  // options the largest payload is 65495 bytes.
  if (ipv4_header_len + tcp_len > max_packet_len) return std::unexpected(PacketError::PayloadTooLarge);

  Bytes out;
  out.reserve(ipv4_header_len + tcp_len);
  append_ipv4_header(out, segment.key.src, segment.key.dst, protocol_tcp,
                     static_cast<std::uint16_t>(ipv4_header_len + tcp_len));
  const auto tcp_start = out.size();
  append_be16(out, segment.key.src_port);
  append_be16(out, segment.key.dst_port);
  append_be32(out, segment.seq);
  append_be32(out, segment.ack);
  out.push_back(static_cast<std::uint8_t>((tcp_header_len + options_len) / 4 << 4));
  out.push_back(segment.flags);
  append_be16(out, segment.window);
  append_be16(out, 0);  // checksum, filled below
  append_be16(out, 0);  // urgent pointer
  if (segment.mss) {
    out.push_back(option_mss);
    out.push_back(4);
    append_be16(out, *segment.mss);
  }
  if (segment.window_shift) {
    out.push_back(option_window_scale);
    out.push_back(3);
    out.push_back(*segment.window_shift);
  }
  while (out.size() - tcp_start < tcp_header_len + options_len) out.push_back(option_nop);
  append(out, segment.payload);

  // The pseudo-header: both addresses, the protocol as a 16-bit word and the TCP length. It is 12
  // bytes, an even number, so the segment that follows starts on a word boundary.
  InternetChecksum sum;
  sum.add(segment.key.src.octets);
  sum.add(segment.key.dst.octets);
  sum.add_u16(protocol_tcp);
  sum.add_u16(static_cast<std::uint16_t>(tcp_len));
  if (segment.partial_checksum) {
    // finish returns the complement, so inverting it again gives the plain folded sum.
    store_be16(out, tcp_start + 16, static_cast<std::uint16_t>(~sum.finish()));
    return out;
  }
  sum.add(ByteSpan(out).subspan(tcp_start));
  store_be16(out, tcp_start + 16, sum.finish());
  return out;
}

std::expected<std::vector<Bytes>, PacketError> cut_super_segment(ByteSpan packet, std::uint16_t segment_size) {
  auto ip = parse_ipv4(packet);
  if (!ip) return std::unexpected(ip.error());
  if (ip->protocol != protocol_tcp) return std::unexpected(PacketError::OtherProtocol);
  auto whole = parse_tcp(*ip);
  if (!whole) return std::unexpected(whole.error());
  // A size of zero would never advance the offset, so it is taken as one byte.
  const std::size_t step = std::max<std::size_t>(segment_size, 1);
  std::vector<Bytes> segments;
  std::size_t offset = 0;
  // The body runs at least once, so a packet without payload still yields one segment. With 3000
  // bytes and a step of 1400 the pieces are 1400, 1400 and 200 bytes, at sequence offsets 0, 1400
  // and 2800.
  do {
    const auto len = std::min(step, whole->payload.size() - offset);
    const bool last = offset + len == whole->payload.size();
    constexpr std::uint8_t last_only = tcp_flags::psh | tcp_flags::fin;
    auto segment =
        build_tcp_segment({.key = whole->key,
                           .seq = whole->seq + static_cast<std::uint32_t>(offset),
                           .ack = whole->ack,
                           .flags = static_cast<std::uint8_t>(last ? whole->flags : whole->flags & ~last_only),
                           .window = whole->window,
                           .payload = whole->payload.subspan(offset, len)});
    if (!segment) return std::unexpected(segment.error());
    segments.push_back(std::move(*segment));
    offset += len;
  } while (offset < whole->payload.size());
  return segments;
}

}  // namespace vrax::tun
