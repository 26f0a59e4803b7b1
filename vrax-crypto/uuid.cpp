#include "vrax-crypto/uuid.hpp"

#include "vrax-crypto/hex.hpp"

namespace vrax::crypto {

std::expected<Uuid, UuidError> parse_uuid(std::string_view text) {
  Uuid out{};
  std::size_t digits = 0;
  int high = -1;
  for (char c : text) {
    if (c == '-') continue;
    const int v = hex_digit_value(c);
    if (v < 0 || digits == 32) return std::unexpected(UuidError{});
    if (high < 0) {
      high = v;
    } else {
      out[digits / 2] = static_cast<std::uint8_t>((high << 4) | v);
      high = -1;
    }
    ++digits;
  }
  if (digits != 32) return std::unexpected(UuidError{});
  return out;
}

}  // namespace vrax::crypto
