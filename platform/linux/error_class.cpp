#include "platform/error_class.hpp"

#include <cerrno>

namespace vrax::platform {

bool is_peer_disconnect(const std::error_code& code) {
  if (code.category() != std::system_category() && code.category() != std::generic_category()) return false;
  const int e = code.value();
  return e == ECONNABORTED || e == ECONNRESET || e == EPIPE;
}

bool is_socket_shut_down(const std::error_code& code) {
  return (code.category() == std::system_category() || code.category() == std::generic_category()) &&
         code.value() == ESHUTDOWN;
}

std::string display_os_error(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return code.message() + " (os error " + std::to_string(code.value()) + ")";
  return code.message();
}

}  // namespace vrax::platform
