// The fake-IP range: the synthetic addresses the split-DNS resolver hands out
// for names, 198.18.0.0/15 (the benchmarking block of RFC 2544, which no
// public host uses). Every layer that recognises such an address asks here.
#pragma once

#include <cstdint>

#include "vrax-core/target_address.hpp"

namespace vrax {

inline constexpr Ipv4 fake_ip_base{{198, 18, 0, 0}};
inline constexpr int fake_ip_prefix_length = 15;

constexpr std::uint32_t ipv4_value(const Ipv4& a) {
  return (std::uint32_t{a.octets[0]} << 24) | (std::uint32_t{a.octets[1]} << 16) | (std::uint32_t{a.octets[2]} << 8) |
         std::uint32_t{a.octets[3]};
}

inline constexpr std::uint32_t fake_ip_network = ipv4_value(fake_ip_base);
inline constexpr std::uint32_t fake_ip_host_mask = (std::uint32_t{1} << (32 - fake_ip_prefix_length)) - 1;

// is_fake_ip: inside the whole range, its network and broadcast addresses too.
constexpr bool is_fake_ip(const Ipv4& a) { return (ipv4_value(a) & ~fake_ip_host_mask) == fake_ip_network; }

}  // namespace vrax
