// Domain suffix matching. A suffix S matches a name N when N equals S, or when
// S is shorter than N and, with trailing dots removed from both, they are
// equal or N ends with "." followed by S. So "b.c" matches "b.c", "a.b.c" and
// "a.b.c." but not "ab.c".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vrax::routing {

bool suffix_matches(std::string_view name, std::string_view suffix);

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// SuffixIndex answers "which suffixes match this name" without scanning them
// all: suffixes are bucketed by their dot-trimmed text, and a name only has
// to probe itself and the tails that follow each of its dots. The answers are
// exactly those of suffix_matches over every suffix added.
class SuffixIndex {
 public:
  void add(std::string_view suffix, std::uint32_t value);
  bool empty() const { return buckets_.empty(); }

  // for_each_match calls f(value) for each matching suffix, in no fixed order;
  // f returns false to stop early.
  template <class F>
  void for_each_match(std::string_view name, F&& f) const {
    if (buckets_.empty()) return;
    const auto trimmed = trim_trailing_dots(name);
    std::size_t from = 0;
    for (;;) {
      if (!probe(trimmed.substr(from), name, f)) return;
      const auto dot = trimmed.find('.', from);
      if (dot == std::string_view::npos) return;
      from = dot + 1;
    }
  }

  bool any_match(std::string_view name) const {
    bool found = false;
    for_each_match(name, [&](std::uint32_t) { return !(found = true); });
    return found;
  }

 private:
  struct Entry {
    std::string suffix;  // as added, trailing dots included
    std::uint32_t value;
  };

  static std::string_view trim_trailing_dots(std::string_view s) {
    while (s.ends_with('.')) s.remove_suffix(1);
    return s;
  }

  template <class F>
  bool probe(std::string_view key, std::string_view name, F& f) const {
    const auto it = buckets_.find(key);
    if (it == buckets_.end()) return true;
    for (const auto& e : it->second)
      if ((e.suffix.size() < name.size() || e.suffix == name) && !f(e.value)) return false;
    return true;
  }

  std::unordered_map<std::string, std::vector<Entry>, StringHash, std::equal_to<>> buckets_;
};

}  // namespace vrax::routing
