#include "vrax-routing/geosite/geosite.hpp"

#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vrax-routing/geosite/geosite_lines.hpp"

namespace vrax::routing {

namespace {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::expected<Bytes, std::string> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(os_error_text(errno));
  Bytes out;
  std::uint8_t buf[16384];
  for (;;) {
    const auto n = std::fread(buf, 1, sizeof buf, f);
    out.insert(out.end(), buf, buf + n);
    if (n < sizeof buf) break;
  }
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return std::unexpected(os_error_text(err));
  return out;
}

}  // namespace

GeositeTag::GeositeTag(std::string tag, std::string path) : tag_(std::move(tag)), path_(std::move(path)) {}
GeositeTag::GeositeTag(GeositeTag&&) noexcept = default;
GeositeTag& GeositeTag::operator=(GeositeTag&&) noexcept = default;
GeositeTag::~GeositeTag() = default;

bool GeositeTag::matches(std::string_view name) const {
  if (exact_.contains(name)) return true;
  if (suffixes_.any_match(name)) return true;
  for (const auto& re : regexes_)
    if (RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re)) return true;
  return false;
}

std::expected<void, std::string> GeositeTag::add_regex(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return std::unexpected(re->error());
  regexes_.push_back(std::move(re));
  return {};
}

std::expected<GeositeTag, std::string> compile_geosite_tag(std::string tag, std::string path, ByteSpan text) {
  auto patterns = parse_geosite_text(text);
  if (!patterns) return std::unexpected(patterns.error());
  GeositeTag out(std::move(tag), std::move(path));
  for (auto& p : *patterns) {
    switch (p.kind) {
      case GeositePatternKind::Exact: out.add_exact(std::move(p.value)); break;
      case GeositePatternKind::Suffix: out.add_suffix(p.value); break;
      case GeositePatternKind::Regex:
        if (auto ok = out.add_regex(p.value); !ok)
          return std::unexpected("line " + std::to_string(p.line) + ": invalid regex: " + ok.error());
        break;
    }
  }
  return out;
}

std::expected<std::vector<GeositeTag>, GeositeLoadError> load_geosite_files(const std::vector<std::string>& paths) {
  std::vector<GeositeTag> tags;
  for (const auto& path : paths) {
    auto stem = geosite_stem(path);
    if (!stem) return std::unexpected(GeositeLoadError{path, stem.error()});
    auto text = read_file(path);
    if (!text) return std::unexpected(GeositeLoadError{path, "read: " + text.error()});
    auto tag = compile_geosite_tag(std::move(*stem), path, *text);
    if (!tag) return std::unexpected(GeositeLoadError{path, tag.error()});
    tags.push_back(std::move(*tag));
  }
  for (std::size_t i = 0; i < tags.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (tags[j].tag() == tags[i].tag())
        return std::unexpected(GeositeLoadError{tags[i].path(), "duplicate tag `" + tags[i].tag() + "`"});
  return tags;
}

}  // namespace vrax::routing
