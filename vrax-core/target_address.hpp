// TargetAddress: where a connection or datagram goes. The port travels beside
// it in every record that carries one.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace vrax {

struct Ipv4 {
  std::array<std::uint8_t, 4> octets{};
  friend auto operator<=>(const Ipv4&, const Ipv4&) = default;
};
struct Ipv6 {
  std::array<std::uint8_t, 16> octets{};
  friend auto operator<=>(const Ipv6&, const Ipv6&) = default;
};
// Domain holds 1 to 255 ASCII bytes once validated by the codec.
struct Domain {
  std::string name;
  friend auto operator<=>(const Domain&, const Domain&) = default;
};

using TargetAddress = std::variant<Ipv4, Domain, Ipv6>;

}  // namespace vrax
