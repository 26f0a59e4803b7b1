// Tunnel: a ready connection as the pool and its heartbeat share it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bin/vrax-client/upstream/establisher.hpp"
#include "vrax-cloak/mux/mux.hpp"

namespace vrax::upstream {

struct Tunnel {
  Tunnel(std::string id, ReadyTunnel ready)
      : upstream_id(std::move(id)), connection(std::move(ready.connection)), caps_flags(ready.caps_flags) {}

  std::string upstream_id;
  mux::Connection connection;
  std::uint32_t caps_flags;

  // retired: no new stream goes on it (heartbeat timeout).
  std::atomic<bool> retired{false};
  // released: nothing will hand out streams on it again (left the pool, or a
  // dedicated connection after its stream); it closes once its streams end.
  std::atomic<bool> released{false};

  bool alive() const { return !retired.load() && connection.alive(); }
  std::uint32_t active_streams() const { return connection.active_streams(); }
  void retire() {
    retired = true;
    connection.close();
  }
};

using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace vrax::upstream
