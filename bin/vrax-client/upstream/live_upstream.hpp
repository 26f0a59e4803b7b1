// The manager as the client runs it: establishments over the real transport,
// server names through the direct DNS lookup.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "bin/vrax-client/upstream/upstream_manager.hpp"

namespace vrax::upstream {

std::shared_ptr<Establisher> make_transport_establisher(const config::ClientConfig& config);
std::shared_ptr<AddressResolver> make_direct_resolver(const config::ClientConfig& config);

// make_upstream_manager: one pool per configured upstream, ready to warm up.
std::shared_ptr<UpstreamManager> make_upstream_manager(asio::any_io_executor executor,
                                                       const config::ClientConfig& config,
                                                       UpstreamManagerOptions options = {});

}  // namespace vrax::upstream
