// Small text helpers shared by the geosite reader and rule compilation. Pure,
// no third-party code, so the fuzz build can compile them too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vrax::routing {

// trim_whitespace removes leading and trailing Unicode White_Space (ASCII
// blanks, NEL, NBSP, the U+2000 block, ideographic space, ...) from UTF-8 text.
std::string_view trim_whitespace(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// utf8_error describes the first invalid UTF-8 sequence in `text`, or nothing
// when the text is valid: "invalid utf-8 sequence of {n} bytes from index {i}"
// or "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace vrax::routing
