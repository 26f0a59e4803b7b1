// The built vrax-server in reality mode with one user, and the client's own
// establishment against it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>

#include "support/run_coroutine.hpp"
#include "vrax-cloak/transport/establish.hpp"

namespace server_test {

inline constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// server_toml: listening on a free loopback port; `extra` adds keys.
std::string server_toml(const std::string& extra);

using Tunnel = std::expected<vrax::transport::TunnelConnection, vrax::transport::EstablishError>;
asio::awaitable<Tunnel> establish(std::uint16_t port);

// Association: an open UdpAssociate stream and its id.
struct Association {
  vrax::mux::Stream stream;
  std::uint32_t id = 0;
};
asio::awaitable<std::expected<Association, std::string>> open_association(vrax::mux::Connection& mux);

// run drives `ctx` until it has no work left and returns `task`'s value.
using support::run_all;

}  // namespace server_test
