// What the server does with each stream the client opens: relay TCP to the
// target, or relay datagrams of a UDP association.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>

#include "server_config.hpp"
#include "vrax-cloak/mux/mux.hpp"

namespace vrax::server {

struct RelayContext {
  TargetPolicy policy = TargetPolicy::Any;
  bool confirm_connect = false;  // answer a Connect with an empty DATA frame once connected
  bool reset_every_open = false;
  bool silent_udp_associate = false;
  std::atomic<std::uint32_t> next_assoc_id{1};
};

asio::awaitable<void> serve_stream(mux::AcceptedStream accepted, std::shared_ptr<RelayContext> context);

}  // namespace vrax::server
