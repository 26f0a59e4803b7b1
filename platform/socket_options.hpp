// Per-connection TCP options for tunnel and direct sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

namespace vrax::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// set_tcp_nodelay turns off Nagle's algorithm; callers treat a failure as fatal
// for the connection.
std::expected<void, std::error_code> set_tcp_nodelay(NativeSocket s);

// enable_keepalive turns on TCP keep-alive with the given idle time before the
// first probe. Best effort: the probes are a nicety, a failure is returned but
// callers may ignore it.
std::expected<void, std::error_code> enable_keepalive(NativeSocket s, std::chrono::seconds idle);

// bind_to_device makes the socket leave through the named interface whatever
// the routes say. In TUN mode every socket that must use the physical network
// is bound so, since the half-default routes would otherwise capture it.
std::expected<void, std::error_code> bind_to_device(NativeSocket s, std::string_view device);

// bound_sockets_need_host_routes: whether a socket bound with bind_to_device
// still needs a host route to leave through that device. Where the binding
// alone decides the way out, a host route would only take every other
// program's packets to that host past the adapter as well.
bool bound_sockets_need_host_routes();

}  // namespace vrax::platform
