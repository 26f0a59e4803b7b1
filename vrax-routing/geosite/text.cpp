#include "vrax-routing/geosite/text.hpp"

#include <cstdint>

namespace vrax::routing {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

bool is_continuation(std::uint8_t b) { return (b & 0xc0) == 0x80; }

// decode_front reads the code point at the start of valid UTF-8 text.
std::pair<char32_t, std::size_t> decode_front(std::string_view s) {
  const auto b0 = byte_at(s, 0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
  if (len > s.size()) return {0xfffd, 1};
  char32_t c = b0 & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (byte_at(s, i) & 0x3f);
  return {c, len};
}

// last_code_point_start finds where the final code point of `s` begins.
std::size_t last_code_point_start(std::string_view s) {
  std::size_t i = s.size() - 1;
  for (int n = 0; n < 3 && i > 0 && is_continuation(byte_at(s, i)); ++n) --i;
  return i;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty()) {
    auto [c, len] = decode_front(text);
    if (!is_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    auto start = last_code_point_start(text);
    auto [c, len] = decode_front(text.substr(start));
    if (start + len != text.size() || !is_white_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> utf8_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = byte_at(text, i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Allowed range of the second byte per lead byte (RFC 3629's table of
    // well-formed sequences: no overlongs, surrogates or values past U+10FFFF);
    // the rest must be plain continuation bytes.
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      len = 3;
      if (b0 == 0xe0) lo = 0xa0;
      if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      len = 4;
      if (b0 == 0xf0) lo = 0x90;
      if (b0 == 0xf4) hi = 0x8f;
    }
    std::size_t good = 1;
    if (len != 0) {
      while (good < len && i + good < text.size()) {
        const auto b = byte_at(text, i + good);
        const bool ok = good == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) break;
        ++good;
      }
      if (good == len) {
        i += len;
        continue;
      }
      if (i + good == text.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

}  // namespace vrax::routing
