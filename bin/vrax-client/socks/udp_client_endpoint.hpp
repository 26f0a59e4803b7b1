// The SOCKS client's own UDP end of an association (RFC 1928, section 7).
// The relay port is open to every local process; only datagrams from this
// endpoint are relayed, and replies go only to it.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>

#include "vrax-core/target_address.hpp"

namespace vrax::inbound {

class UdpClientEndpoint {
 public:
  // The address and port named in the UDP ASSOCIATE request count where they
  // are not zero; a zero (or named) address means the TCP peer's address,
  // and a zero port is taken from the first datagram accepted.
  UdpClientEndpoint(const asio::ip::address& tcp_peer, const TargetAddress& requested, std::uint16_t requested_port);

  // admit: whether a datagram from `source` is the client's. The first one
  // admitted fixes a port that was left open.
  bool admit(const asio::ip::udp::endpoint& source);

  // reply_to: where replies go; nothing until the port is known.
  std::optional<asio::ip::udp::endpoint> reply_to() const;

 private:
  asio::ip::address address_;
  std::optional<std::uint16_t> port_;
};

}  // namespace vrax::inbound
