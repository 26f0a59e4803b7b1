// udp_query: what every UDP question to a direct server needs, shared by the
// one-shot lookup and the resolver's per-server sockets.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>

#include "vrax-core/socket_address.hpp"

namespace vrax::dns {

asio::ip::udp::endpoint udp_endpoint(const SocketAddress& server);

// random_query_id: the ID is the only thing tying an unauthenticated UDP
// answer to our question, so it comes from the system random source.
std::uint16_t random_query_id();

}  // namespace vrax::dns
