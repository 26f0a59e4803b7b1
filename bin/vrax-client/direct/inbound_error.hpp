// InboundError: why one proxied connection ended. `code` keeps the OS or
// transport error so the listener can tell routine disconnects from faults;
// `text` is what the log shows.
#pragma once

#include <string>
#include <system_error>

#include "platform/error_class.hpp"

namespace vrax::inbound {

struct InboundError {
  std::string text;
  std::error_code code{};

  static InboundError io(const std::error_code& ec) { return {platform::display_os_error(ec), ec}; }
  static InboundError message(std::string text) { return {std::move(text), {}}; }

  const std::string& to_string() const { return text; }
};

}  // namespace vrax::inbound
