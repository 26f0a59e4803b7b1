// Client identities: 16 bytes written as 32 hex digits, hyphens anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

namespace vrax::crypto {

using Uuid = std::array<std::uint8_t, 16>;

struct UuidError {
  std::string_view to_string() const { return "invalid UUID: expected 32 hex chars (with or without hyphens)"; }
};

// parse_uuid drops every hyphen, then needs exactly 32 hex digits; each pair is
// one byte in text order.
std::expected<Uuid, UuidError> parse_uuid(std::string_view text);

}  // namespace vrax::crypto
