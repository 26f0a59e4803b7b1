// The TUN adapter's address as the configuration writes it: an IPv4 address
// with an optional "/prefix".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vrax-core/target_address.hpp"

namespace vrax::tun {

struct TunAddress {
  Ipv4 address;
  unsigned prefix_len = 24;
  friend bool operator==(const TunAddress&, const TunAddress&) = default;
};

// parse_tun_address: absent when the part before '/' is not an IPv4 address;
// the prefix length is 24 when it is absent or not a decimal number.
std::optional<TunAddress> parse_tun_address(std::string_view text);

}  // namespace vrax::tun
