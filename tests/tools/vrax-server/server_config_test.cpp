#include "server_config.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vrax::server;

const std::string base =
    "users = [\"00112233445566778899aabbccddeeff\"]\nmode = \"reality\"\n"
    "reality_private_key = \"" +
    std::string(64, '1') + "\"\n";

TEST(ServerConfig, TargetPolicyIsPublicUnlessChosen) {
  const struct {
    std::string text;
    TargetPolicy expected;
  } cases[] = {
      {"", TargetPolicy::Public},
      {"allow_targets = \"public\"\n", TargetPolicy::Public},
      {"allow_targets = \"loopback\"\n", TargetPolicy::Loopback},
      {"allow_targets = \"any\"\n", TargetPolicy::Any},
  };
  for (const auto& c : cases) {
    auto config = parse_server_config(base + c.text);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->allow_targets, c.expected) << c.text;
  }
  auto bad = parse_server_config(base + "allow_targets = \"lan\"\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "`allow_targets` has an unknown value `lan` (line 4)");
}

TEST(ServerConfig, UnauthenticatedCapsHaveDefaultsAndBounds) {
  auto defaults = parse_server_config(base);
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->max_unauthenticated, 1024u);
  EXPECT_EQ(defaults->max_unauthenticated_per_source, 32u);
  auto set = parse_server_config(base + "max_unauthenticated = 8\nmax_unauthenticated_per_source = 2\n");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->max_unauthenticated, 8u);
  EXPECT_EQ(set->max_unauthenticated_per_source, 2u);
  const std::pair<const char*, const char*> bad[] = {
      {"max_unauthenticated = 0\n", "`max_unauthenticated` must be an integer from 1 to 1000000 (line 4)"},
      {"max_unauthenticated_per_source = -1\n",
       "`max_unauthenticated_per_source` must be an integer from 1 to 1000000 (line 4)"},
      {"max_unauthenticated = \"many\"\n", "`max_unauthenticated` must be an integer from 1 to 1000000 (line 4)"},
  };
  for (const auto& [text, expected] : bad) {
    auto config = parse_server_config(base + text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error(), expected);
  }
}

}  // namespace
