// IP and socket addresses as the configuration and the wire write them:
// dotted IPv4, textual IPv6, "a.b.c.d:port" and "[v6]:port". No host names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vrax-core/target_address.hpp"

namespace vrax {

struct IpAddress {
  std::variant<Ipv4, Ipv6> value;

  bool is_v4() const { return std::holds_alternative<Ipv4>(value); }
  const Ipv4& v4() const { return std::get<Ipv4>(value); }
  const Ipv6& v6() const { return std::get<Ipv6>(value); }
  // is_loopback: IPv4 127.0.0.0/8, IPv6 exactly ::1.
  bool is_loopback() const;
  std::string to_string() const;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // to_string writes "1.2.3.4:80" or "[::1]:53".
  std::string to_string() const;
  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// The reason shown after "is not a valid socket address: ".
inline constexpr std::string_view socket_address_parse_reason = "invalid socket address syntax";
inline constexpr std::string_view ip_address_parse_reason = "invalid IP address syntax";

std::optional<Ipv4> parse_ipv4(std::string_view text);
std::optional<Ipv6> parse_ipv6(std::string_view text);
std::optional<IpAddress> parse_ip_address(std::string_view text);
std::optional<SocketAddress> parse_socket_address(std::string_view text);

std::string to_string(const Ipv4& a);
std::string to_string(const Ipv6& a);

}  // namespace vrax
