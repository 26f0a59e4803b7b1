// FlowKey: one captured flow as the packet from the application names it; the
// source is the local application, the destination the remote peer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vrax-core/target_address.hpp"

namespace vrax::tun {

inline std::uint32_t to_u32(const Ipv4& a) {
  return (std::uint32_t{a.octets[0]} << 24) | (std::uint32_t{a.octets[1]} << 16) | (std::uint32_t{a.octets[2]} << 8) |
         std::uint32_t{a.octets[3]};
}
inline Ipv4 ipv4_from_u32(std::uint32_t v) {
  return Ipv4{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
}

struct FlowKey {
  Ipv4 src;
  std::uint16_t src_port = 0;
  Ipv4 dst;
  std::uint16_t dst_port = 0;

  // reversed is the key of a packet going back to the application.
  FlowKey reversed() const { return {dst, dst_port, src, src_port}; }
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// FlowKeyHash hashes with a seed the process picks at random, so that a peer
// choosing ports cannot aim many flows at one bucket.
struct FlowKeyHash {
  std::uint64_t seed = 0;

  std::size_t operator()(const FlowKey& k) const {
    const std::uint64_t addrs = (std::uint64_t{to_u32(k.src)} << 32) | to_u32(k.dst);
    const std::uint64_t ports = (std::uint64_t{k.src_port} << 16) | k.dst_port;
    return static_cast<std::size_t>(mix(mix(seed ^ addrs) ^ ports));
  }

 private:
  // mix is the finaliser of SplitMix64.
  static std::uint64_t mix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

}  // namespace vrax::tun
