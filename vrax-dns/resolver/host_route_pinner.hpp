// HostRoutePinner: keeps the real addresses of names routed direct on the
// physical network by installing a /32 route through the physical gateway
// for each, before the answer reaches the client. Routes are recorded, never
// removed here.
//
// Thread-safety: pin_host_routes may run concurrently; the commands of one
// call run together, one call after the other.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/route_commands.hpp"
#include "vrax-core/target_address.hpp"

namespace vrax::dns {

class HostRoutePinner {
 public:
  // blocking: where the route commands run (they wait for a child process).
  HostRoutePinner(Ipv4 gateway, std::shared_ptr<platform::RouteCommands> routes, asio::any_io_executor blocking);

  // pin_host_routes adds one route per address, in order, repeats included;
  // a failed command prints its line and the next address is tried.
  asio::awaitable<void> pin_host_routes(std::vector<Ipv4> addresses);

  const Ipv4& gateway() const { return gateway_; }
  std::vector<platform::GatewayRoute> installed() const;

 private:
  void pin_now(const std::vector<Ipv4>& addresses);

  const Ipv4 gateway_;
  std::shared_ptr<platform::RouteCommands> routes_;
  asio::any_io_executor blocking_;
  mutable std::mutex mutex_;
  std::vector<platform::GatewayRoute> installed_;
};

}  // namespace vrax::dns
