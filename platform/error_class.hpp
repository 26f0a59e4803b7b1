// Classifying socket errors by condition, and showing them with their OS
// number. The numbers differ between platforms; callers never match text.
#pragma once

#include <string>
#include <system_error>

namespace vrax::platform {

// is_os_error: the code is an operating-system error number, whichever
// category (standard or the socket library's own) carries it.
bool is_os_error(const std::error_code& code);

// is_peer_disconnect: the peer's side aborted or reset the connection, or we
// wrote after it went away. Such endings are routine for a proxy.
bool is_peer_disconnect(const std::error_code& code);

// is_socket_shut_down: an operation on a socket whose direction was shut down.
bool is_socket_shut_down(const std::error_code& code);

// What an accept error means for a listener.
enum class AcceptFailure {
  ConnectionOnly,  // that one connection failed before it was ours; accept the next at once
  OutOfResources,  // no descriptor or memory for it now; accept again a little later
  ListenerBroken,  // the listener itself cannot go on
};
AcceptFailure classify_accept_error(const std::error_code& code);

// display_os_error: "Connection reset by peer (os error 104)" for an OS error,
// the plain message otherwise.
std::string display_os_error(const std::error_code& code);

}  // namespace vrax::platform
