#include "vrax-routing/game/domain_match.hpp"

#include <algorithm>

namespace vrax::game {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string normalize_domain(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return ascii_lower(name);
}

bool domain_in_list(std::string_view normalized, std::span<const std::string_view> entries) {
  return std::any_of(entries.begin(), entries.end(), [&](std::string_view entry) {
    if (normalized == entry) return true;
    return normalized.size() > entry.size() && normalized.ends_with(entry) &&
           normalized[normalized.size() - entry.size() - 1] == '.';
  });
}

}  // namespace vrax::game
