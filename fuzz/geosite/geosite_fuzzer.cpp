// A geosite file's lines, without compiling regexes (RE2 is a libstdc++
// library the fuzz build cannot link). Also checks the suffix index against
// the plain suffix test over the suffixes the input declares.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vrax-routing/geosite/geosite_lines.hpp"
#include "vrax-routing/geosite/suffix_index.hpp"
#include "vrax-routing/geosite/text.hpp"

using namespace vrax;
using namespace vrax::routing;

namespace {
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan in(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)geosite_stem(text);

  auto lines = parse_geosite_text(in);
  if (lines.has_value() == utf8_error(text).has_value()) std::abort();
  if (!lines) return 0;

  const auto line_count = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::size_t previous = 0;
  SuffixIndex index;
  std::vector<std::string_view> suffixes;
  for (const auto& p : *lines) {
    if (p.line <= previous || p.line > line_count) std::abort();
    previous = p.line;
    if (!p.value.empty() && (is_ascii_space(p.value.front()) || is_ascii_space(p.value.back()))) std::abort();
    if (p.kind != GeositePatternKind::Regex &&
        std::any_of(p.value.begin(), p.value.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      std::abort();
    if (p.kind == GeositePatternKind::Suffix && suffixes.size() < 64) {
      index.add(p.value, static_cast<std::uint32_t>(suffixes.size()));
      suffixes.push_back(p.value);
    }
  }
  // Every declared value, and its tails, is a name worth probing.
  for (const auto& p : *lines) {
    for (std::string_view name = p.value; !name.empty(); name.remove_prefix(1)) {
      const bool linear =
          std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return suffix_matches(name, s); });
      if (linear != index.any_match(name)) std::abort();
      if (name.size() > 64) break;
    }
  }
  return 0;
}
