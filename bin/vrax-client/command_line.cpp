#include "bin/vrax-client/command_line.hpp"

#include "bin/vrax-client/build_info.hpp"

namespace vrax::client {

std::string config_path_from_args(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") {
      return i + 1 < args.size() ? args[i + 1] : std::string(default_config_path);
    }
  }
  return std::string(default_config_path);
}

}  // namespace vrax::client
