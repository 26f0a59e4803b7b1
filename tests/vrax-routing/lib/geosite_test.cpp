/*
 * Covers geosite lists from single lines up to whole files. parse_geosite_text turns bytes into
 * patterns with a kind, a value and a line number, and load_geosite_files builds one tag per file,
 * named after the file's stem. suffix_matches defines what a suffix pattern accepts, and
 * SuffixIndex must give the same answers faster than a scan. The load tests read list files from
 * the source tree, while the others keep their input in the code.
 */
#include "vrax-routing/geosite/geosite.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vrax-routing/geosite/geosite_lines.hpp"
#include "vrax-routing/geosite/suffix_index.hpp"

namespace vrax::routing {
namespace {

// The closing slash is needed because file names are appended directly. The path is also used by
// itself below as an example of a directory given where a file is expected.
const std::string data_dir = std::string(VRAX_SOURCE_DIR) + "/tests/vrax-routing/lib/data/geosite/";

TEST(GeositeLoad, TagComesFromStemAndPatternsMatchLowerCasedNames) {
  auto tags = load_geosite_files({data_dir + "games.list"});
  ASSERT_TRUE(tags) << tags.error().reason;
  ASSERT_EQ(tags->size(), 1u);
  const auto& games = (*tags)[0];
  EXPECT_EQ(games.tag(), "games");

  // store.example. and a.store.example match but store.example does not, which is how the suffix
  // `b.c.` with its closing dot behaves in the SuffixMatches table.
  const struct {
    const char* name;
    bool match;
  } cases[] = {
      {"ab.cd", true},
      {"x.ab.cd", true},
      {"ab.cd.", true},
      {"xab.cd", false},
      {"only.exact.example", true},
      {"x.only.exact.example", false},
      {"store.example.", true},
      {"a.store.example", true},
      {"store.example", false},
      {"cdn12.play.example", true},
      {"xcdn12.play.example", false},
      {"upper.example", false},  // the pattern's capitals never meet a lower-cased name
      {"something:else.example", true},
      {"else.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(games.matches(c.name), c.match);
  }
}

TEST(GeositeLoad, ErrorsNameThePathAndReason) {
  // Loading stops with an error that names one path. A duplicate tag is blamed on the later file:
  // a/ads.txt and b/ads.list share the stem ads although folder and extension differ, and another
  // file between them makes no difference.
  const struct {
    std::vector<std::string> paths;
    std::string failing_path;
    std::string reason;
  } cases[] = {
      {{data_dir + "missing.list"}, data_dir + "missing.list", "read: No such file or directory (os error 2)"},
      {{data_dir}, data_dir, "read: Is a directory (os error 21)"},
      // Line 6 counts the empty and comment lines before it.
      {{data_dir + "bad-regex.list"}, data_dir + "bad-regex.list", "line 6: invalid regex: missing ): ("},
      {{data_dir + "bad-utf8.list"},
       data_dir + "bad-utf8.list",
       "utf8: invalid utf-8 sequence of 1 bytes from index 15"},
      {{data_dir + "a/ads.txt", data_dir + "games.list", data_dir + "b/ads.list"},
       data_dir + "b/ads.list",
       "duplicate tag `ads`"},
      {{data_dir + "a/ads.txt", data_dir + "missing.list"},
       data_dir + "missing.list",
       "read: No such file or directory (os error 2)"},
      {{"/"}, "/", "filename does not have a UTF-8 stem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_path);
    auto tags = load_geosite_files(c.paths);
    ASSERT_FALSE(tags);
    EXPECT_EQ(tags.error().path, c.failing_path);
    EXPECT_EQ(tags.error().reason, c.reason);
  }
}

TEST(GeositeLines, ClassifiesTrimmedLines) {
  // Blanks are trimmed around the line and again after the prefix, so `exact:  Mixed.Case ` gives
  // mixed.case. Names are lower-cased but a regex keeps its capitals, since changing case could
  // change its meaning.
  const std::string text =
      "  Plain.Example  \r\n"
      "\t# comment after blanks\n"
      "Exact:Upper.Prefix\n"  // prefixes are case-sensitive: a suffix
      "exact:  Mixed.Case \n"
      "suffix:\n"  // empty suffix value is still a pattern
      "regex: A[b]+$ \n"
      "\xc2\xa0nbsp.example\xe3\x80\x80\n"  // Unicode white space trims too
      "last.example";                       // no line end
  auto lines = parse_geosite_text(as_bytes(text));
  ASSERT_TRUE(lines) << lines.error();
  using Kind = GeositePatternKind;
  const std::vector<std::tuple<Kind, std::string, std::size_t>> expected = {
      {Kind::Suffix, "plain.example", 1}, {Kind::Suffix, "exact:upper.prefix", 3},
      {Kind::Exact, "mixed.case", 4},     {Kind::Suffix, "", 5},
      {Kind::Regex, "A[b]+$", 6},         {Kind::Suffix, "nbsp.example", 7},
      {Kind::Suffix, "last.example", 8},
  };
  // Must stop the test on a mismatch, because the loop below indexes the parsed lines by the
  // expected count.
  ASSERT_EQ(lines->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*lines)[i].kind, std::get<0>(expected[i]));
    EXPECT_EQ((*lines)[i].value, std::get<1>(expected[i]));
    EXPECT_EQ((*lines)[i].line, std::get<2>(expected[i]));
  }
}

TEST(GeositeLines, Utf8ErrorsGiveKindAndIndex) {
  // Input that ends inside a sequence is called incomplete. If a wrong byte follows instead, the
  // length counts the bytes that were still valid: e2 82 before x gives 2. For the surrogate, a0
  // is already not allowed after ed, so only 1 byte is counted.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"ab\xff", "utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xe2\x82", "utf8: incomplete utf-8 byte sequence from index 1"},
      {"a\xe2\x82x", "utf8: invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xed\xa0\x80", "utf8: invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\xaf", "utf8: invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto lines = parse_geosite_text(as_bytes(c.text));
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error(), c.reason);
  }
  // A well-formed four-byte character passes, so the errors above come from broken sequences and
  // not from non-ASCII text as such.
  EXPECT_TRUE(parse_geosite_text(as_bytes("\xf0\x9f\x98\x80.example\n")));
}

TEST(GeositeStem, IsTheFileNameWithoutItsLastExtension) {
  // Only the last extension is removed, and a dot at the very start does not begin one, so .hidden
  // stays whole. Capitals are kept. An empty path, a path ending in `..` and a name that is not
  // UTF-8 have no stem.
  const struct {
    const char* path;
    const char* stem;  // null: no stem
  } cases[] = {
      {"rules/games.list", "games"},
      {"ads.tar.gz", "ads.tar"},
      {".hidden", ".hidden"},
      {"plain", "plain"},
      {"dir/Ads.TXT", "Ads"},
      {"trailing.", "trailing"},
      {"", nullptr},
      {"..", nullptr},
      {"a/..", nullptr},
      {"bad\xff.list", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto stem = geosite_stem(c.path);
    if (c.stem) {
      ASSERT_TRUE(stem);
      EXPECT_EQ(*stem, c.stem);
    } else {
      ASSERT_FALSE(stem);
      EXPECT_EQ(stem.error(), "filename does not have a UTF-8 stem");
    }
  }
}

TEST(SuffixMatches, FollowsLabelBoundariesAndTrailingDots) {
  // A suffix matches the name itself or a name in which a dot stands before it. A suffix that
  // starts with a dot needs another one in front: x..b.c matches .b.c, but a.b.c does not. The
  // empty suffix matches `..` and not a.b.c, so it does not act as a wildcard.
  const struct {
    const char* name;
    const char* suffix;
    bool match;
  } cases[] = {
      {"b.c", "b.c", true},
      {"a.b.c", "b.c", true},
      {"a.b.c.", "b.c", true},
      {"ab.c", "b.c", false},
      {"b.c", "a.b.c", false},
      {"b.c.", "b.c", true},
      {"b.c", "b.c.", false},  // the suffix is not shorter, and not
                               // equal
      {"a.b.c", "b.c.", true},
      {"b.c..", "b.c.", true},
      {"a.b.c", ".b.c", false},
      {".b.c", ".b.c", true},
      {"x..b.c", ".b.c", true},
      {"a.b.c", "", false},
      {"..", "", true},
      {"a.b.c", "c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.suffix);
    EXPECT_EQ(suffix_matches(c.name, c.suffix), c.match);
  }
}

// The index must give exactly the answers of checking every suffix in turn,
// including the corner cases of dots.
TEST(SuffixIndex, AgreesWithTheLinearScan) {
  // The fixed seed makes each run use the same names, so a failure can be repeated.
  std::mt19937 rng(7);
  // The dot is listed twice, so about half of the characters are dots. That makes leading, closing
  // and doubled dots common.
  const char alphabet[] = {'a', 'b', '.', '.'};
  auto random_name = [&](std::size_t max_len) {
    std::string s(rng() % (max_len + 1), 'a');
    for (auto& ch : s) ch = alphabet[rng() % 4];
    return s;
  };
  std::vector<std::string> suffixes;
  SuffixIndex index;
  // The value stored for a suffix is its position in the list, so index results and scan results
  // compare directly. Short random strings repeat, the empty one above all, and the index must
  // keep a separate value for each repeat.
  for (std::uint32_t i = 0; i < 300; ++i) {
    suffixes.push_back(random_name(5));
    index.add(suffixes.back(), i);
  }
  for (int q = 0; q < 3000; ++q) {
    const auto name = random_name(8);
    std::vector<std::uint32_t> expected, got;
    for (std::uint32_t i = 0; i < suffixes.size(); ++i)
      if (suffix_matches(name, suffixes[i])) expected.push_back(i);
    // Returning true lets the walk go on. Stopping early would leave the list incomplete and the
    // comparison would fail.
    index.for_each_match(name, [&](std::uint32_t v) {
      got.push_back(v);
      return true;
    });
    // The index may report matches in a different order than the scan, which yields ascending
    // values. Repeats are not removed, so a value reported twice still fails.
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, expected) << "name `" << name << "`";
  }
}

}  // namespace
}  // namespace vrax::routing
