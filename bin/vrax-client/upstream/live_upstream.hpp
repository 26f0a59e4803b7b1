// The manager as the client runs it: establishments over the real transport,
// server names through the direct DNS lookup.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "bin/vrax-client/upstream/upstream_manager.hpp"

namespace vrax::upstream {

// TunnelSockets: how the tunnel's own TCP connections are made.
struct TunnelSockets {
  // In TUN mode the physical interface, so that the half-default routes never
  // capture the tunnel itself; empty otherwise.
  std::string bind_device;
};

std::shared_ptr<Establisher> make_transport_establisher(const config::ClientConfig& config, TunnelSockets sockets = {});
std::shared_ptr<AddressResolver> make_direct_resolver(const config::ClientConfig& config);

// make_upstream_manager: one pool per configured upstream, ready to warm up.
std::shared_ptr<UpstreamManager> make_upstream_manager(asio::any_io_executor executor,
                                                       const config::ClientConfig& config,
                                                       UpstreamManagerOptions options = {}, TunnelSockets sockets = {});

}  // namespace vrax::upstream
