// The start-up report lines whose wording is fixed.
#pragma once

#include <string>
#include <string_view>

#include "vrax-config/client_config.hpp"

namespace vrax::client {

inline constexpr std::string_view gpu_offload_warning =
    "warn: gpu_offload_experimental=true requested, but this build keeps GPU offload disabled and uses CPU "
    "crypto for latency/stability";

std::string build_line();
// summary_line: the configuration summary, after the game values were
// normalised and the default upstream resolved.
std::string summary_line(const config::ClientConfig& config);

}  // namespace vrax::client
