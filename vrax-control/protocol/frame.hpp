// Control frames: a 4-byte little-endian length, then that many bytes of JSON.
#pragma once

#include <cstdint>
#include <optional>

#include "vrax-core/bytes.hpp"

namespace vrax::control {

// max_request_len bounds what one client can make us buffer (1 MiB).
inline constexpr std::uint32_t max_request_len = 1u << 20;

// decode_frame_length reads the 4-byte prefix; nothing when it announces
// more than max_request_len.
std::optional<std::uint32_t> decode_frame_length(const std::uint8_t (&prefix)[4]);

// encode_frame prefixes `body` with its length; nothing for a body of 2^32 bytes or more.
std::optional<Bytes> encode_frame(std::string_view body);

}  // namespace vrax::control
