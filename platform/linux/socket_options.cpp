/*
 * Sets options on a socket the caller owns and returns the system's error code on failure. Integer
 * options share set_int_option, while binding to a device passes a string and calls setsockopt
 * itself.
 */
#include "platform/socket_options.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace vrax::platform {

namespace {

std::expected<void, std::error_code> set_int_option(NativeSocket s, int level, int name, int value) {
  if (::setsockopt(s, level, name, &value, sizeof value) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

}  // namespace

std::expected<void, std::error_code> set_tcp_nodelay(NativeSocket s) {
  return set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
}

std::expected<void, std::error_code> enable_keepalive(NativeSocket s, std::chrono::seconds idle) {
  // If the idle time is refused afterwards, keepalive stays on with the idle time the socket had.
  if (auto ok = set_int_option(s, SOL_SOCKET, SO_KEEPALIVE, 1); !ok) return ok;
  return set_int_option(s, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count()));
}

std::expected<void, std::error_code> bind_to_device(NativeSocket s, std::string_view device) {
  // IFNAMSIZ counts the terminating zero, so 15 characters are the most. The kernel takes an empty
  // name as a request to remove the binding.
  if (device.empty() || device.size() >= IFNAMSIZ)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device.data(), static_cast<socklen_t>(device.size())) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

// Linux looks a bound socket's route up among the device's own routes.
bool bound_sockets_need_host_routes() { return false; }

}  // namespace vrax::platform
