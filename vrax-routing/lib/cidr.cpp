#include "vrax-routing/lib/cidr.hpp"

#include <span>

namespace vrax::routing {

namespace {

void clear_host_bits(std::span<std::uint8_t> octets, unsigned len) {
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const unsigned first_bit = static_cast<unsigned>(i) * 8;
    if (first_bit >= len) {
      octets[i] = 0;
    } else if (len - first_bit < 8) {
      octets[i] &= static_cast<std::uint8_t>(0xff << (8 - (len - first_bit)));
    }
  }
}

bool same_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, unsigned len) {
  for (std::size_t i = 0; i < a.size() && len > 0; ++i) {
    const unsigned bits = len >= 8 ? 8 : len;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    len -= bits;
  }
  return true;
}

std::optional<unsigned> parse_length(std::string_view s, unsigned max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<Network> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parse_ip_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  const auto len = parse_length(text.substr(slash + 1), address->is_v4() ? 32 : 128);
  if (!len) return std::nullopt;
  if (address->is_v4()) {
    auto v4 = address->v4();
    clear_host_bits(v4.octets, *len);
    return Network{IpAddress{v4}, static_cast<std::uint8_t>(*len)};
  }
  auto v6 = address->v6();
  clear_host_bits(v6.octets, *len);
  return Network{IpAddress{v6}, static_cast<std::uint8_t>(*len)};
}

bool Network::contains(const IpAddress& ip) const {
  if (ip.is_v4() != address.is_v4()) return false;
  if (ip.is_v4()) return same_prefix(ip.v4().octets, address.v4().octets, prefix_len);
  return same_prefix(ip.v6().octets, address.v6().octets, prefix_len);
}

std::string Network::to_string() const { return address.to_string() + "/" + std::to_string(prefix_len); }

}  // namespace vrax::routing
