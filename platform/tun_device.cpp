#include "platform/tun_device.hpp"

#include "platform/error_class.hpp"

namespace vrax::platform {

std::string to_string(const TunOpenError& error) {
  switch (error.step) {
    case TunOpenStep::InvalidName: return "invalid interface name";
    case TunOpenStep::OpenControl: return "opening /dev/net/tun failed: " + display_os_error(error.code);
    case TunOpenStep::SetInterface: return "TUNSETIFF failed: " + display_os_error(error.code);
    case TunOpenStep::CreateWakeEvent: return "eventfd failed: " + display_os_error(error.code);
    case TunOpenStep::SetMtu: return "SIOCSIFMTU failed: " + display_os_error(error.code);
  }
  return "unknown failure";
}

std::string tun_open_failure_line(std::string_view interface_name, const TunOpenError& error) {
  return "tun: failed to open WinTun adapter `" + std::string(interface_name) + "`: wintun: " + to_string(error);
}

}  // namespace vrax::platform
