// The resolver's listeners: UDP datagrams and TCP connections (one query
// each) on the DNS listen address. Both run until the process ends.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "vrax-dns/resolver/resolver.hpp"

namespace vrax::dns {

struct DnsServiceLimits {
  // A larger datagram is dropped unanswered.
  std::size_t max_udp_query = 1500;
  // Queries waiting for a direct lookup; more are dropped (the client asks
  // again), so that a flood costs bounded memory.
  std::size_t max_pending_lookups = 1024;
  std::size_t max_tcp_connections = 256;
  std::chrono::milliseconds tcp_read_deadline{5000};
  std::chrono::milliseconds udp_restart_delay{100};
};

// serve_dns_udp answers datagrams on `socket`; when receiving fails it prints
// "vrax-dns: UDP serve error (…), restarting in 100 ms" and starts again on
// the same socket.
asio::awaitable<void> serve_dns_udp(asio::ip::udp::socket socket, std::shared_ptr<const Resolver> resolver,
                                    DnsServiceLimits limits = {});

// serve_dns_tcp answers one length-prefixed query (1 to 8,192 bytes) per
// connection, then closes it.
asio::awaitable<void> serve_dns_tcp(asio::ip::tcp::acceptor listener, std::shared_ptr<const Resolver> resolver,
                                    DnsServiceLimits limits = {});

}  // namespace vrax::dns
