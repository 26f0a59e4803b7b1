// Geosite tags: one file per tag, read once at start-up and turned into a
// matcher of exact names, suffixes and regular expressions (RE2, unanchored).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vrax-core/bytes.hpp"
#include "vrax-routing/geosite/suffix_index.hpp"

namespace re2 {
class RE2;
}

namespace vrax::routing {

class GeositeTag {
 public:
  GeositeTag(std::string tag, std::string path);
  GeositeTag(GeositeTag&&) noexcept;
  GeositeTag& operator=(GeositeTag&&) noexcept;
  ~GeositeTag();

  const std::string& tag() const { return tag_; }
  const std::string& path() const { return path_; }

  // matches expects the name already ASCII-lower-cased.
  bool matches(std::string_view name) const;

  void add_exact(std::string name) { exact_.insert(std::move(name)); }
  void add_suffix(std::string_view suffix) { suffixes_.add(suffix, 0); }
  // add_regex returns the engine's error when the pattern does not compile.
  std::expected<void, std::string> add_regex(const std::string& pattern);

 private:
  std::string tag_;
  std::string path_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> exact_;
  SuffixIndex suffixes_;
  std::vector<std::unique_ptr<re2::RE2>> regexes_;
};

struct GeositeLoadError {
  std::string path;
  std::string reason;
};

// compile_geosite_tag builds one tag from a file's bytes; the error is the
// reason text ("utf8: ...", "line {}: invalid regex: ...").
std::expected<GeositeTag, std::string> compile_geosite_tag(std::string tag, std::string path, ByteSpan text);

// load_geosite_files reads every file in order; the first failure wins, and a
// repeated tag fails on the later file once all files have loaded.
std::expected<std::vector<GeositeTag>, GeositeLoadError> load_geosite_files(const std::vector<std::string>& paths);

}  // namespace vrax::routing
