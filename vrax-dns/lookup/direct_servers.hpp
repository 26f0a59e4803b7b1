// The servers a direct lookup asks, in order, and how long it waits for each.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "vrax-config/client_config.hpp"
#include "vrax-core/socket_address.hpp"

namespace vrax::dns {

struct DirectServerConfig {
  std::vector<SocketAddress> servers;
  std::chrono::milliseconds wait_per_server{2000};
};

// direct_server_config lists `upstream_direct` when it is set and parses,
// else the built-in default resolver; then each built-in fallback that is
// not in the list yet. Without a [dns] section: the default and fallbacks.
DirectServerConfig direct_server_config(const std::optional<config::DnsConfig>& dns);

}  // namespace vrax::dns
