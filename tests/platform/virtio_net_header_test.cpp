#include "platform/virtio_net_header.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using vrax::platform::encode;
using vrax::platform::tcp_super_segment_header;
using vrax::platform::VirtioNetHeader;
namespace virtio_net = vrax::platform::virtio_net;

std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (const int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// packet: an IPv4 header of `ip_words` 32-bit words carrying `protocol`,
// then a TCP header whose data offset is `tcp_words`, then `payload` bytes;
// cut to `size` bytes when given.
std::vector<std::byte> packet(int ip_words, int protocol, int tcp_words, std::size_t payload,
                              std::optional<std::size_t> size = std::nullopt) {
  std::vector<std::byte> out(static_cast<std::size_t>(ip_words * 4 + tcp_words * 4) + payload);
  out[0] = static_cast<std::byte>(0x40 | ip_words);
  out[9] = static_cast<std::byte>(protocol);
  out[static_cast<std::size_t>(ip_words * 4 + 12)] = static_cast<std::byte>(tcp_words << 4);
  if (size) out.resize(*size);
  return out;
}

TEST(VirtioNetHeader, EncodesItsFieldsLittleEndian) {
  EXPECT_EQ(encode(VirtioNetHeader{}), (std::array<std::byte, 10>{}));
  const VirtioNetHeader header{.flags = virtio_net::flag_needs_csum,
                               .gso_type = virtio_net::gso_tcpv4,
                               .header_len = 0x0128,
                               .segment_size = 0x0564,
                               .csum_start = 0x0014,
                               .csum_offset = 0x0010};
  const auto expected = bytes({0x01, 0x01, 0x28, 0x01, 0x64, 0x05, 0x14, 0x00, 0x10, 0x00});
  const auto encoded = encode(header);
  EXPECT_EQ(std::vector<std::byte>(encoded.begin(), encoded.end()), expected);
}

TEST(VirtioNetHeader, DescribesATcpSuperSegmentOrNothing) {
  struct Case {
    std::string name;
    std::vector<std::byte> packet;
    std::uint16_t segment_size;
    std::optional<VirtioNetHeader> header;
  };
  const auto tcp = [](std::uint16_t ip_len, std::uint16_t tcp_len, std::uint16_t mss) {
    return VirtioNetHeader{.flags = virtio_net::flag_needs_csum,
                           .gso_type = virtio_net::gso_tcpv4,
                           .header_len = static_cast<std::uint16_t>(ip_len + tcp_len),
                           .segment_size = mss,
                           .csum_start = ip_len,
                           .csum_offset = 16};
  };
  const Case cases[] = {
      {"plain headers", packet(5, 6, 5, 3000), 1380, tcp(20, 20, 1380)},
      {"IP and TCP options", packet(6, 6, 8, 3000), 536, tcp(24, 32, 536)},
      {"headers only", packet(5, 6, 5, 0), 1380, tcp(20, 20, 1380)},
      {"no segment size", packet(5, 6, 5, 3000), 0, std::nullopt},
      {"UDP", packet(5, 17, 5, 3000), 1380, std::nullopt},
      {"IPv6 version",
       [] {
         auto p = packet(5, 6, 5, 10);
         p[0] = std::byte{0x65};
         return p;
       }(),
       1380, std::nullopt},
      {"IHL below five", packet(4, 6, 5, 10), 1380, std::nullopt},
      {"TCP data offset below five", packet(5, 6, 4, 10), 1380, std::nullopt},
      {"shorter than the IP header", packet(5, 6, 5, 0, 19), 1380, std::nullopt},
      {"TCP header cut", packet(5, 6, 5, 0, 39), 1380, std::nullopt},
      {"TCP options cut", packet(5, 6, 8, 0, 50), 1380, std::nullopt},
      {"empty", {}, 1380, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcp_super_segment_header(c.packet, c.segment_size), c.header);
  }
}

}  // namespace
