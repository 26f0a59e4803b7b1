// The line format of a geosite file, parsed without compiling anything:
//
//   file    = line *( LF line )        ; one CR before each LF is dropped
//   line    = blank / "#" comment / "exact:" value / "suffix:" value
//           / "regex:" value / other   ; other: the whole line is a suffix
//
// Lines are trimmed of Unicode white space first; exact and suffix values are
// ASCII-lower-cased, regex values are kept as written.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vrax-core/bytes.hpp"

namespace vrax::routing {

enum class GeositePatternKind { Exact, Suffix, Regex };

struct GeositePattern {
  GeositePatternKind kind;
  std::string value;
  std::size_t line = 0;  // 1-based, counting every line of the file
};

// parse_geosite_text fails only on invalid UTF-8, with the reason "utf8: ...".
std::expected<std::vector<GeositePattern>, std::string> parse_geosite_text(ByteSpan text);

// geosite_stem is the tag a file path gives: the file name without its last
// extension; nothing when the path has no usable file name.
std::expected<std::string, std::string> geosite_stem(std::string_view path);

}  // namespace vrax::routing
