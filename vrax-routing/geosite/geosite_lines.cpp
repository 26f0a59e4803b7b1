#include "vrax-routing/geosite/geosite_lines.hpp"

#include "vrax-routing/geosite/text.hpp"

namespace vrax::routing {

namespace {

struct Prefix {
  std::string_view text;
  GeositePatternKind kind;
};
constexpr Prefix prefixes[] = {{"exact:", GeositePatternKind::Exact},
                               {"suffix:", GeositePatternKind::Suffix},
                               {"regex:", GeositePatternKind::Regex}};

GeositePattern classify(std::string_view line, std::size_t number) {
  for (const auto& p : prefixes) {
    if (line.starts_with(p.text)) {
      auto value = trim_whitespace(line.substr(p.text.size()));
      if (p.kind == GeositePatternKind::Regex) return {p.kind, std::string(value), number};
      return {p.kind, ascii_lower(value), number};
    }
  }
  return {GeositePatternKind::Suffix, ascii_lower(line), number};
}

}  // namespace

std::expected<std::vector<GeositePattern>, std::string> parse_geosite_text(ByteSpan bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto err = utf8_error(text)) return std::unexpected("utf8: " + *err);

  std::vector<GeositePattern> out;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    line = trim_whitespace(line);
    if (line.empty() || line.front() == '#') continue;
    out.push_back(classify(line, number));
  }
  return out;
}

std::expected<std::string, std::string> geosite_stem(std::string_view path) {
  const std::string_view no_stem = "filename does not have a UTF-8 stem";
  // Trailing separators and "." components do not name a file of their own.
  for (;;) {
    if (path.ends_with('/')) {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::unexpected(std::string(no_stem));

  auto dot = name.rfind('.');
  auto stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  if (utf8_error(stem)) return std::unexpected(std::string(no_stem));
  return std::string(stem);
}

}  // namespace vrax::routing
