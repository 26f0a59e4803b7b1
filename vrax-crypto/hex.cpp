#include "vrax-crypto/hex.hpp"

namespace vrax::crypto {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view to_string(HexError e) {
  switch (e) {
    case HexError::OddLength: return "odd number of hex digits";
    case HexError::BadDigit: return "invalid hex digit";
  }
  return "invalid hex";
}

std::expected<Bytes, HexError> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(HexError::OddLength);
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(HexError::BadDigit);
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string encode_hex(ByteSpan in) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (auto b : in) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace vrax::crypto
