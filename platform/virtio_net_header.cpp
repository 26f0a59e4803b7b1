#include "platform/virtio_net_header.hpp"

namespace vrax::platform {

namespace {

constexpr std::size_t ipv4_min_header = 20;
constexpr std::size_t tcp_min_header = 20;
constexpr std::uint8_t protocol_tcp = 6;
constexpr std::uint16_t tcp_checksum_offset = 16;

void store_le16(std::span<std::byte> out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::byte>(v);
  out[at + 1] = static_cast<std::byte>(v >> 8);
}

}  // namespace

std::array<std::byte, virtio_net_header_len> encode(const VirtioNetHeader& header) {
  std::array<std::byte, virtio_net_header_len> out{};
  out[0] = static_cast<std::byte>(header.flags);
  out[1] = static_cast<std::byte>(header.gso_type);
  store_le16(out, 2, header.header_len);
  store_le16(out, 4, header.segment_size);
  store_le16(out, 6, header.csum_start);
  store_le16(out, 8, header.csum_offset);
  return out;
}

std::optional<VirtioNetHeader> tcp_super_segment_header(std::span<const std::byte> packet, std::uint16_t segment_size) {
  if (segment_size == 0 || packet.size() < ipv4_min_header) return std::nullopt;
  const auto first = std::to_integer<std::uint8_t>(packet[0]);
  const std::size_t ip_len = std::size_t{first & 0x0Fu} * 4;
  if ((first >> 4) != 4 || ip_len < ipv4_min_header) return std::nullopt;
  if (std::to_integer<std::uint8_t>(packet[9]) != protocol_tcp) return std::nullopt;
  if (packet.size() < ip_len + tcp_min_header) return std::nullopt;
  const std::size_t tcp_len = (std::to_integer<std::size_t>(packet[ip_len + 12]) >> 4) * 4;
  if (tcp_len < tcp_min_header || packet.size() < ip_len + tcp_len) return std::nullopt;
  return VirtioNetHeader{.flags = virtio_net::flag_needs_csum,
                         .gso_type = virtio_net::gso_tcpv4,
                         .header_len = static_cast<std::uint16_t>(ip_len + tcp_len),
                         .segment_size = segment_size,
                         .csum_start = static_cast<std::uint16_t>(ip_len),
                         .csum_offset = tcp_checksum_offset};
}

}  // namespace vrax::platform
