/*
 * Checks that a host name matches a list when it equals an entry or ends in a dot followed by one.
 */
#include "vrax-routing/game/domain_match.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using vrax::game::domain_in_list;
using vrax::game::normalize_domain;

TEST(DomainMatch, NamesMatchAnEntryOrLieBelowIt) {
  constexpr std::array<std::string_view, 2> entries{"discord.com", "dis.gd"};
  struct Case {
    const char* name;
    bool expected;
  };
  // Letter case and trailing dots, one or several, make no difference, while an empty name and a
  // lone dot match nothing.
  const Case cases[] = {
      {"discord.com", true},
      {"Discord.COM", true},
      {"discord.com.", true},
      {"discord.com...", true},
      {"gateway.us-east1.discord.com", true},
      {"dis.gd", true},
      {"notdiscord.com", false},  // not a label boundary
      {"discord.com.evil", false},
      {"com", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domain_in_list(normalize_domain(c.name), entries), c.expected);
  }
}

}  // namespace
