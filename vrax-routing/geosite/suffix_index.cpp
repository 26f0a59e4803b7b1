#include "vrax-routing/geosite/suffix_index.hpp"

namespace vrax::routing {

bool suffix_matches(std::string_view name, std::string_view suffix) {
  if (name == suffix) return true;
  if (suffix.size() >= name.size()) return false;
  while (name.ends_with('.')) name.remove_suffix(1);
  while (suffix.ends_with('.')) suffix.remove_suffix(1);
  if (name == suffix) return true;
  return name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

void SuffixIndex::add(std::string_view suffix, std::uint32_t value) {
  const auto key = trim_trailing_dots(suffix);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(key), std::vector<Entry>{}).first;
  it->second.push_back({std::string(suffix), value});
}

}  // namespace vrax::routing
