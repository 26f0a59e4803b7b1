// Hex text to bytes, for keys written in the configuration.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vrax-core/bytes.hpp"

namespace vrax::crypto {

// hex_digit_value: 0..15 for [0-9a-fA-F], -1 for anything else.
int hex_digit_value(char c);

enum class HexError { OddLength, BadDigit };
std::string_view to_string(HexError e);

// decode_hex accepts an even number of hex digits, nothing else (no spaces, no prefix).
std::expected<Bytes, HexError> decode_hex(std::string_view text);
std::string encode_hex(ByteSpan in);

}  // namespace vrax::crypto
