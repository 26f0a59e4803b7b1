// Matching a name against the game domain lists: an entry matches itself and
// every name below it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vrax::game {

// normalize_domain removes trailing dots and lower-cases ASCII letters.
std::string normalize_domain(std::string_view name);

// domain_in_list: `normalized` (from normalize_domain) equals an entry or
// ends with "." and the entry. Entries are lower case without trailing dots.
bool domain_in_list(std::string_view normalized, std::span<const std::string_view> entries);

// ascii_lower: process names are compared in lower case.
std::string ascii_lower(std::string_view text);

}  // namespace vrax::game
