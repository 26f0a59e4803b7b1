// Network: an IP network as rules write it, "address/length".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vrax-core/socket_address.hpp"

namespace vrax::routing {

struct Network {
  IpAddress address;  // host bits cleared
  std::uint8_t prefix_len = 0;

  bool contains(const IpAddress& ip) const;
  // to_string renders "10.0.0.0/8" or "2001:db8::/32".
  std::string to_string() const;
  friend bool operator==(const Network&, const Network&) = default;
};

// parse_cidr accepts an IPv4 or IPv6 literal, "/", and a decimal length
// (optionally with a leading "+") of at most 32 or 128; host bits are cleared.
std::optional<Network> parse_cidr(std::string_view text);

}  // namespace vrax::routing
