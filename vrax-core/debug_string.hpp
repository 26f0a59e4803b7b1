// debug_string renders text the way the client's diagnostics show a message:
// in double quotes, with quotes, backslashes and control characters escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrax {

std::string debug_string(std::string_view text);

// debug_list renders ["a", "b"]: each item through debug_string.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace vrax
