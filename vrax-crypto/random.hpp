// The system random source. There is no fallback: a failure aborts the process.
#pragma once

#include <cstdint>
#include <span>

namespace vrax::crypto {

void random_bytes(std::span<std::uint8_t> out);

}  // namespace vrax::crypto
