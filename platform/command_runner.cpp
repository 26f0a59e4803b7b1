#include "platform/command_runner.hpp"

namespace vrax::platform {

std::string to_string(const CommandError& error) {
  if (error.kind == CommandError::Kind::Io) return "io: " + error.message;
  return "command failed (exit " + std::to_string(error.exit_code) + "): " + error.cmd;
}

}  // namespace vrax::platform
