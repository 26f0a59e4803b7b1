// The two steps of making a tunnel connection, behind an interface so the
// pool can race attempts without knowing how one is made: attempt() runs one
// connection up to the authentication record, finish() turns the winner into
// a ready connection (multiplexer started, capabilities exchanged).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "vrax-cloak/mux/mux.hpp"
#include "vrax-config/client_config.hpp"
#include "vrax-core/socket_address.hpp"

namespace vrax::upstream {

// PendingTunnel: a completed attempt waiting to be finished or dropped.
class PendingTunnel {
 public:
  virtual ~PendingTunnel() = default;
};

struct ReadyTunnel {
  mux::Connection connection;
  std::uint32_t caps_flags = 0;  // negotiated
};

// Negotiated flag: the server confirms the upstream connect in the first reply.
inline constexpr std::uint32_t caps_connect_confirmation = 0x20;

class Establisher {
 public:
  virtual ~Establisher() = default;
  // attempt connects to `address` and runs the handshake. The pool has
  // already waited the stagger for `index`; the attempt bounds itself.
  virtual asio::awaitable<std::expected<std::unique_ptr<PendingTunnel>, std::string>> attempt(
      const config::UpstreamConfig& upstream, SocketAddress address, std::size_t index) = 0;
  virtual asio::awaitable<std::expected<ReadyTunnel, std::string>> finish(const config::UpstreamConfig& upstream,
                                                                          std::unique_ptr<PendingTunnel> attempt) = 0;
};

// AddressResolver: the upstream's server name as socket addresses.
class AddressResolver {
 public:
  virtual ~AddressResolver() = default;
  // resolve_server looks the server text up anew.
  virtual asio::awaitable<std::expected<std::vector<SocketAddress>, std::string>> resolve_server(
      std::string server_text) = 0;
  // resolve_server_or_fail gives the pinned addresses when there are any,
  // else a live lookup.
  virtual asio::awaitable<std::expected<std::vector<SocketAddress>, std::string>> resolve_server_or_fail(
      config::UpstreamConfig upstream) = 0;
};

}  // namespace vrax::upstream
