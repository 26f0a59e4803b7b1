#include "vrax-core/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace vrax {

namespace {

// parse_decimal accepts 1..max_digits ASCII digits without a sign or leading
// zeros (a lone "0" is fine), and a value no larger than max.
std::optional<std::uint32_t> parse_decimal(std::string_view s, std::size_t max_digits, std::uint32_t max) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out;
  for (int i = 0; i < 4; ++i) {
    auto dot = text.find('.');
    auto part = i < 3 ? text.substr(0, dot) : text;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    auto v = parse_decimal(part, 3, 255);
    if (!v) return std::nullopt;
    out.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v);
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return out;
}

std::optional<Ipv6> parse_ipv6(std::string_view text) {
  // inet_pton also takes an embedded dotted quad; it rejects zone ids and
  // brackets, which is what a bare IPv6 address must not carry either.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Ipv6 out;
  if (inet_pton(AF_INET6, buf, out.octets.data()) != 1) return std::nullopt;
  return out;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return IpAddress{*v4};
  if (auto v6 = parse_ipv6(text)) return IpAddress{*v6};
  return std::nullopt;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port = parse_decimal(text.substr(colon + 1), 5, 65535);
  if (!port) return std::nullopt;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(host.substr(1, host.size() - 2));
    if (!v6) return std::nullopt;
    return SocketAddress{IpAddress{*v6}, static_cast<std::uint16_t>(*port)};
  }
  auto v4 = parse_ipv4(host);
  if (!v4) return std::nullopt;
  return SocketAddress{IpAddress{*v4}, static_cast<std::uint16_t>(*port)};
}

std::string to_string(const Ipv4& a) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(a.octets[i]);
  }
  return out;
}

std::string to_string(const Ipv6& a) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, a.octets.data(), buf, sizeof buf)) return "::";
  return buf;
}

bool IpAddress::is_loopback() const {
  if (is_v4()) return v4().octets[0] == 127;
  Ipv6 one;
  one.octets[15] = 1;
  return v6() == one;
}

std::string IpAddress::to_string() const { return is_v4() ? vrax::to_string(v4()) : vrax::to_string(v6()); }

std::string SocketAddress::to_string() const {
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(port);
  return "[" + ip.to_string() + "]:" + std::to_string(port);
}

}  // namespace vrax
