// The HTTP proxy request head (RFC 9112): finding its end, parsing the
// request line and the Host header, and rewriting an absolute-form request
// to origin form. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vrax-core/bytes.hpp"
#include "vrax-core/target_address.hpp"

namespace vrax::http {

inline constexpr std::string_view response_200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view response_400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view response_403 = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view response_408 = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view response_502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";

// max_head bounds what a client can make us buffer before it names a target.
inline constexpr std::size_t max_head = 8'192;
inline constexpr std::size_t head_read_chunk = 1'024;

// HeadScan: the state of the head buffer after a read.
struct HeadScan {
  enum class Kind { NeedMore, Complete, TooLarge };
  Kind kind = Kind::NeedMore;
  std::size_t head_len = 0;  // Complete: through the blank line
};

// scan_head applies the size limit first, then looks for CR LF CR LF.
HeadScan scan_head(ByteSpan buffer);

struct Authority {
  TargetAddress target;
  std::uint16_t port = 0;
  friend bool operator==(const Authority&, const Authority&) = default;
};

// parse_authority reads host[:port] (user information dropped); nothing when
// the text is empty or a bracketed IPv6 form is malformed.
std::optional<Authority> parse_authority(std::string_view text, std::uint16_t default_port);

struct HttpRequest {
  enum class Mode { Connect, Plain };
  Mode mode = Mode::Connect;
  TargetAddress target;
  std::uint16_t port = 0;
  // Connect: the bytes after the head. Plain: the rewritten request, then
  // the bytes after the head.
  Bytes initial;
};

// parse_request: `head` ends with the blank line; `leftover` follows it. The
// error is a short reason (the client only ever sees 400).
std::expected<HttpRequest, std::string> parse_request(ByteSpan head, ByteSpan leftover);

}  // namespace vrax::http
