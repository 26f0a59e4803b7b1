// The virtio-net header that a TUN device with segmentation offload puts
// before every packet (virtio 1.x "struct virtio_net_hdr", 10 bytes, fields
// little-endian). Pure encoding, no system call: the Linux device uses it,
// and the tests check it byte by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vrax::platform {

inline constexpr std::size_t virtio_net_header_len = 10;

namespace virtio_net {
inline constexpr std::uint8_t flag_needs_csum = 1;
inline constexpr std::uint8_t gso_none = 0;
inline constexpr std::uint8_t gso_tcpv4 = 1;
}  // namespace virtio_net

struct VirtioNetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = virtio_net::gso_none;
  std::uint16_t header_len = 0;    // IP and TCP headers of a segmented packet
  std::uint16_t segment_size = 0;  // payload bytes of each segment cut from it
  std::uint16_t csum_start = 0;    // where the summed bytes start
  std::uint16_t csum_offset = 0;   // where the sum goes, from csum_start
  friend bool operator==(const VirtioNetHeader&, const VirtioNetHeader&) = default;
};

std::array<std::byte, virtio_net_header_len> encode(const VirtioNetHeader& header);

// tcp_super_segment_header describes an IPv4 TCP packet whose payload the
// system cuts into segments of `segment_size` bytes, and whose TCP checksum
// field holds only the pseudo-header's sum (the system completes each
// segment's). Nothing when the packet is not IPv4 TCP with whole headers.
std::optional<VirtioNetHeader> tcp_super_segment_header(std::span<const std::byte> packet, std::uint16_t segment_size);

}  // namespace vrax::platform
