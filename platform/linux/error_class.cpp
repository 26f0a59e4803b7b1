#include "platform/error_class.hpp"

#include <asio/error.hpp>
#include <cerrno>

namespace vrax::platform {

// Socket operations report errno values in Asio's own system category,
// which is not std::system_category.
bool is_os_error(const std::error_code& code) {
  const auto& category = code.category();
  return category == std::system_category() || category == std::generic_category() ||
         category == asio::error::get_system_category();
}

bool is_peer_disconnect(const std::error_code& code) {
  if (!is_os_error(code)) return false;
  const int e = code.value();
  return e == ECONNABORTED || e == ECONNRESET || e == EPIPE;
}

bool is_socket_shut_down(const std::error_code& code) { return is_os_error(code) && code.value() == ESHUTDOWN; }

AcceptFailure classify_accept_error(const std::error_code& code) {
  if (!is_os_error(code)) return AcceptFailure::ListenerBroken;
  switch (code.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptFailure::OutOfResources;
    // accept(2) passes on pending network errors of the new connection; they
    // are that connection's, as are an abort before accept and a firewall veto.
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return AcceptFailure::ConnectionOnly;
    default: return AcceptFailure::ListenerBroken;
  }
}

std::string display_os_error(const std::error_code& code) {
  if (is_os_error(code)) return code.message() + " (os error " + std::to_string(code.value()) + ")";
  return code.message();
}

}  // namespace vrax::platform
