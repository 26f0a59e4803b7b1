// Test helpers for byte fixtures.
#pragma once

#include <string>
#include <string_view>

#include "vrax-core/bytes.hpp"

namespace support {

// hex turns "1f90 0035" into bytes; spaces and newlines are ignored.
vrax::bytes hex(std::string_view text);
std::string to_hex(vrax::byte_span in);

}  // namespace support
