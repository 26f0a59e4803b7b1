// The one way the client runs a system tool: an argument vector, never a
// shell line, with the output captured. Each call blocks until the child
// ends, so callers run it on the blocking pool or a start-up thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace vrax::platform {

struct CommandError {
  enum class Kind {
    Io,             // the child could not start, or an argument was invalid
    CommandFailed,  // it ran and ended with a status other than 0
  };
  Kind kind = Kind::Io;
  std::string message;   // Io: the operating-system or validation message
  std::error_code code;  // Io from the system: its number (no such program, …)
  std::string cmd;       // CommandFailed: the program and its arguments joined by single spaces
  int exit_code = -1;    // CommandFailed: -1 when the child died of a signal
  std::string errors;    // CommandFailed: what it wrote on standard error, trimmed

  static CommandError io(std::string message, std::error_code code = {}) {
    return {Kind::Io, std::move(message), code, {}, -1, {}};
  }
  static CommandError failed(std::string cmd, int exit_code, std::string errors) {
    return {Kind::CommandFailed, {}, {}, std::move(cmd), exit_code, std::move(errors)};
  }
};

// to_string: "io: {message}" or "command failed (exit {exit_code}): {cmd}".
std::string to_string(const CommandError& error);

// CommandRunner runs argv[0] found through PATH and gives its standard output.
using CommandRunner = std::function<std::expected<std::string, CommandError>(const std::vector<std::string>& argv)>;

CommandRunner system_command_runner();

}  // namespace vrax::platform
