// Direct connections: a plain TCP connection from this machine to the
// destination, IPv4 only.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "bin/vrax-client/direct/inbound_error.hpp"
#include "vrax-core/socket_address.hpp"
#include "vrax-core/target_address.hpp"

namespace vrax::inbound {

// direct_name_lookup: the split-DNS resolver's direct lookup (A records from
// the configured direct DNS servers). Present only when [dns] is configured.
class DirectNameLookup {
 public:
  virtual ~DirectNameLookup() = default;
  // lookup_ipv4 yields the answer's addresses in order; the error is shown as is.
  virtual asio::awaitable<std::expected<std::vector<IpAddress>, std::string>> lookup(std::string name) = 0;
};

// direct_connect resolves and connects; the socket has TCP_NODELAY set.
// `lookup` may be null: the operating system's resolver is used then. A
// connection that reached `proxy_port` (the proxy port's own listener) is
// closed and refused: relaying to ourselves would loop until the
// descriptors run out.
asio::awaitable<std::expected<asio::ip::tcp::socket, InboundError>> direct_connect(
    const TargetAddress& target, std::uint16_t port, DirectNameLookup* lookup,
    std::optional<asio::ip::tcp::endpoint> proxy_port = std::nullopt);

}  // namespace vrax::inbound
