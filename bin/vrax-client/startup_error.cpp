#include "bin/vrax-client/startup_error.hpp"

#include "platform/os_error.hpp"
#include "vrax-core/debug_string.hpp"

namespace vrax::client {

std::string StartupError::render() const {
  struct Renderer {
    std::string operator()(const Message& m) const { return debug_string(m.text); }
    std::string operator()(const IoError& e) const { return platform::debug_io_error(e); }
    std::string operator()(const config::ConfigLoadError& e) const { return e.to_string(); }
  };
  return std::visit(Renderer{}, value_);
}

}  // namespace vrax::client
