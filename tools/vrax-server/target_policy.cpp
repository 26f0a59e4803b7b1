#include "target_policy.hpp"

#include <algorithm>
#include <optional>

namespace vrax::server {

namespace {

// embedded_v4: the IPv4 address inside ::ffff:a.b.c.d and inside the
// well-known NAT64 prefix 64:ff9b::/96, which a NAT64 gateway turns back into
// that IPv4 address.
std::optional<asio::ip::address_v4> embedded_v4(const asio::ip::address_v6& a) {
  if (a.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a);
  const auto b = a.to_bytes();
  constexpr std::uint8_t nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(std::begin(nat64), std::end(nat64), b.begin()))
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
  return std::nullopt;
}

bool is_public(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  if (b[0] == 0) return false;                                                 // unspecified, "this network"
  if (b[0] == 127) return false;                                               // loopback
  if (b[0] == 10) return false;                                                // private
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;                        // private
  if (b[0] == 192 && b[1] == 168) return false;                                // private
  if (b[0] == 169 && b[1] == 254) return false;                                // link-local
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;                        // shared address space (carrier NAT)
  if (b[0] >= 224 && b[0] <= 239) return false;                                // multicast
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;  // broadcast
  return true;
}

bool is_public(const asio::ip::address_v6& a) {
  if (auto v4 = embedded_v4(a)) return is_public(*v4);
  const auto b = a.to_bytes();
  if (a.is_unspecified() || a.is_loopback()) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return false;  // link-local fe80::/10, site-local fec0::/10
  if (b[0] == 0xff) return false;                           // multicast
  return true;
}

}  // namespace

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

bool target_allowed(const asio::ip::address& address, TargetPolicy policy) {
  switch (policy) {
    case TargetPolicy::Any: return true;
    // Not the NAT64 form: that one leaves the machine for the gateway.
    case TargetPolicy::Loopback: return unmapped(address).is_loopback();
    case TargetPolicy::Public: return address.is_v4() ? is_public(address.to_v4()) : is_public(address.to_v6());
  }
  return false;
}

}  // namespace vrax::server
