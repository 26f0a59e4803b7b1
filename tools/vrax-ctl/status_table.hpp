// Renders a status response for people: upstreams as a table, then the
// counters that are not zero.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vrax::ctl {

std::string render_status(const nlohmann::json& status);

}  // namespace vrax::ctl
