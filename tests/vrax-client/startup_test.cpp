/*
 * Table tests for two helpers used at start-up: one decides whether a text is well-formed UTF-8,
 * the other picks the config path out of the arguments. Both map an input straight to a result, so
 * the rows do not depend on each other.
 */
#include <gtest/gtest.h>

#include "bin/vrax-client/command_line.hpp"
#include "bin/vrax-client/config_file.hpp"

namespace vrax::client {
namespace {

TEST(IsValidUtf8, RejectsMalformedSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Several rows sit on either side of a limit: f4 8f bf bf is the last valid code point and f4 90
  // 80 80 the first beyond it. An overlong form spends more bytes than needed: c0 af carries the
  // bits 00000 and 101111, which is just 2f, the slash.
  const Case cases[] = {
      {"", true},
      {"plain ascii = 1", true},
      {"\xc3\xa9", true},          // é
      {"\xe2\x80\x94", true},      // em dash
      {"\xf0\x9f\x98\x80", true},  // U+1F600
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\xc3", false},  // cut short
      {"\xe2\x80", false},
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},           // lone continuation
      {"a\xe2\x28\xa1", false},  // bad continuation
  };
  for (const auto& k : cases) {
    // PrintToString escapes the malformed bytes, so a failure message stays readable.
    SCOPED_TRACE(testing::PrintToString(k.text));
    EXPECT_EQ(is_valid_utf8(k.text), k.valid);
  }
}

TEST(ConfigPathFromArgs, FirstConfigOptionWins) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::string path;
  };
  // Only an exact "--config" followed by another argument counts, and that argument is taken as it
  // is, even if it looks like an option. In the other rows the default path is returned.
  const Case cases[] = {
      {{"vrax-client"}, "deploy/vrax-client.toml"},
      {{"vrax-client", "--config"}, "deploy/vrax-client.toml"},
      {{"vrax-client", "--config", "a.toml"}, "a.toml"},
      {{"vrax-client", "--config", "a.toml", "--config", "b.toml"}, "a.toml"},
      {{"vrax-client", "-v", "--help", "--config", "b.toml", "extra"}, "b.toml"},
      {{"vrax-client", "--config=a.toml"}, "deploy/vrax-client.toml"},
      {{"vrax-client", "--CONFIG", "a.toml"}, "deploy/vrax-client.toml"},
      {{"vrax-client", "--config", "--config"}, "--config"},
      {{"--config", "a.toml"}, "a.toml"},  // the program name is scanned too
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.args));
    EXPECT_EQ(config_path_from_args(k.args), k.path);
  }
}

}  // namespace
}  // namespace vrax::client
