#include "vrax-dns/lookup/udp_query.hpp"

#include <array>

#include "vrax-crypto/random.hpp"

namespace vrax::dns {

asio::ip::udp::endpoint udp_endpoint(const SocketAddress& server) {
  if (server.ip.is_v4()) return {asio::ip::address_v4(server.ip.v4().octets), server.port};
  return {asio::ip::address_v6(server.ip.v6().octets), server.port};
}

std::uint16_t random_query_id() {
  std::array<std::uint8_t, 2> b{};
  crypto::random_bytes(b);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace vrax::dns
