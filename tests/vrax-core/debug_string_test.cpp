/*
 * Checks the quoted, escaped form of strings and of string lists.
 */
#include "vrax-core/debug_string.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DebugString, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(vrax::debug_string("pool_max_size must be >= 1"), "\"pool_max_size must be >= 1\"");
  EXPECT_EQ(vrax::debug_string("mode = \"reality\""), "\"mode = \\\"reality\\\"\"");
  EXPECT_EQ(vrax::debug_string("a\\b\nc\td\x01"), "\"a\\\\b\\nc\\td\\u{1}\"");
  // Printable UTF-8 text passes through unescaped.
  EXPECT_EQ(vrax::debug_string("upstreams] \xe2\x80\x94 drop"), "\"upstreams] \xe2\x80\x94 drop\"");
}

TEST(DebugString, ListForm) {
  EXPECT_EQ(vrax::debug_list({"default", "eu"}), "[\"default\", \"eu\"]");
  EXPECT_EQ(vrax::debug_list({}), "[]");
}

}  // namespace
