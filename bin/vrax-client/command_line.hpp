// The command line has one option: "--config PATH". Everything else is
// ignored without a message; there is no help or version text.
#pragma once

#include <span>
#include <string>

namespace vrax::client {

// config_path_from_args scans every argument, the program name included. The
// first "--config" wins; a "--config" with nothing after it, or none at all,
// means the default path.
std::string config_path_from_args(std::span<const std::string> args);

}  // namespace vrax::client
