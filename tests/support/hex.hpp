// Test helpers for byte fixtures.
#pragma once

#include <string>
#include <string_view>

#include "vrax-core/bytes.hpp"

namespace support {

// hex turns "1f90 0035" into bytes; spaces and newlines are ignored.
vrax::Bytes hex(std::string_view text);
std::string to_hex(vrax::ByteSpan in);

}  // namespace support
