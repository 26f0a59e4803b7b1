/*
 * Turns the text of a kernel socket table into rows, one line at a time. The entry point cuts the
 * text at newlines and hands each line to parse_line, which splits it at blanks and converts the
 * addresses, state and inode with the small parsers above it. A parser answers nullopt for text it
 * does not accept, and one such answer drops the whole line, so a row is either complete or
 * absent. The fields are views into the caller's text, while the rows hold converted numbers.
 */
#include "platform/linux/proc_net_sockets.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

namespace vrax::platform {
namespace {

constexpr std::size_t ipv4_hex_len = 8;
constexpr std::size_t ipv6_hex_len = 32;
constexpr std::size_t port_hex_len = 4;
constexpr std::size_t state_hex_len = 2;
// Counted from 0 at the slot number; tx_queue:rx_queue is one field and tr:tm->when another.
constexpr std::size_t inode_field = 9;
// A u64 has at most 20 decimal digits; more cannot be an inode.
constexpr std::size_t max_inode_digits = 20;

std::optional<std::uint32_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return std::nullopt;
}

// parse_hex reads exactly 1 to 8 hex digits, the whole of `text`.
std::optional<std::uint32_t> parse_hex(std::string_view text) {
  // Eight digits fill the 32 bits exactly; a ninth would push the first one out in the shift
  // below.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    const auto d = hex_digit(c);
    if (!d) return std::nullopt;
    // Earlier digits move up four bits: "0277" goes through 0x2 and 0x27 to 0x277, which is 631.
    v = (v << 4) | *d;
  }
  return v;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty() || text.size() > max_inode_digits) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow wraps silently. UINT64_MAX ends in 5,
    // so 1844674407370955161 may be followed by a 5 but not by a 6.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// The kernel prints each 32-bit word of an address as the number its bytes
// make in host order, so the bytes come back in the order memory holds them.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_address_words(std::string_view hex) {
  std::array<std::uint8_t, N> octets{};
  for (std::size_t word = 0; word < N / 4; ++word) {
    // parse_socket has matched the length to N, so each word has its full 8 digits; parse_hex
    // alone would also take a shorter one.
    const auto v = parse_hex(hex.substr(word * 8, 8));
    if (!v) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
      // On a little-endian machine "0100007F" is the number 0x0100007F, and shifts of 0, 8, 16 and
      // 24 give 7F 00 00 01, which is 127.0.0.1. A big-endian machine takes the highest byte
      // first.
      const auto shift = std::endian::native == std::endian::little ? 8 * i : 8 * (3 - i);
      octets[word * 4 + i] = static_cast<std::uint8_t>(*v >> shift);
    }
  }
  return octets;
}

// "0100007F:0277" or the same with a 32-digit IPv6 address.
std::optional<SocketAddress> parse_socket(std::string_view field) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hex = field.substr(0, colon);
  const auto port_text = field.substr(colon + 1);
  // Four hex digits reach at most 65535, so the cast to 16 bits below loses nothing.
  if (port_text.size() != port_hex_len) return std::nullopt;
  const auto port = parse_hex(port_text);
  if (!port) return std::nullopt;
  const auto port16 = static_cast<std::uint16_t>(*port);
  if (hex.size() == ipv4_hex_len) {
    const auto octets = parse_address_words<4>(hex);
    if (!octets) return std::nullopt;
    return SocketAddress{IpAddress{Ipv4{*octets}}, port16};
  }
  if (hex.size() == ipv6_hex_len) {
    const auto octets = parse_address_words<16>(hex);
    if (!octets) return std::nullopt;
    return SocketAddress{IpAddress{Ipv6{*octets}}, port16};
  }
  return std::nullopt;
}

// "12:" (the slot number); the header line's "sl" fails here.
bool is_slot_field(std::string_view field) {
  // A digit must come before the colon: all_of is true for an empty range and would accept ":"
  // alone.
  if (field.size() < 2 || field.back() != ':') return false;
  field.remove_suffix(1);
  return std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// split_fields fills at most `out.size()` fields and returns how many it found.
template <std::size_t N>
std::size_t split_fields(std::string_view line, std::array<std::string_view, N>& out) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < N) {
    while (at < line.size() && is_blank(line[at])) ++at;
    // Blanks at the end of the line stop here and do not count as an empty field.
    if (at == line.size()) break;
    const auto start = at;
    while (at < line.size() && !is_blank(line[at])) ++at;
    out[count++] = line.substr(start, at - start);
  }
  return count;
}

std::optional<ProcNetSocket> parse_line(std::string_view line) {
  // Splitting stops after the inode, so whatever follows it is ignored, while a line with fewer
  // than ten fields is dropped.
  std::array<std::string_view, inode_field + 1> fields;
  if (split_fields(line, fields) != fields.size() || !is_slot_field(fields[0])) return std::nullopt;
  const auto local = parse_socket(fields[1]);
  const auto remote = parse_socket(fields[2]);
  if (!local || !remote || local->ip.is_v4() != remote->ip.is_v4()) return std::nullopt;
  // Two hex digits are at most 0xFF, so the state fits the byte it is cast to.
  if (fields[3].size() != state_hex_len) return std::nullopt;
  const auto state = parse_hex(fields[3]);
  const auto inode = parse_decimal_u64(fields[inode_field]);
  if (!state || !inode) return std::nullopt;
  return ProcNetSocket{*local, *remote, static_cast<std::uint8_t>(*state), *inode};
}

}  // namespace

std::vector<ProcNetSocket> parse_proc_net_sockets(std::string_view text) {
  std::vector<ProcNetSocket> rows;
  while (!text.empty()) {
    // find gives npos for a last line without a newline, and min turns that into the rest of the
    // text.
    const auto end = std::min(text.find('\n'), text.size());
    if (auto row = parse_line(text.substr(0, end))) rows.push_back(*row);
    // Steps over the newline as well. After an unterminated last line end + 1 is past the text,
    // and remove_prefix must not be given more than the size.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return rows;
}

}  // namespace vrax::platform
