#include "admission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using vrax::server::Admission;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TEST(Admission, CapsPerSourceAndInAllAndGivesPlacesBack) {
  Admission admission({4, 2});
  std::vector<Admission::Ticket> held;
  for (const char* source : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    auto ticket = admission.admit(ip(source));
    ASSERT_TRUE(ticket) << source;
    held.push_back(std::move(*ticket));
  }
  EXPECT_FALSE(admission.admit(ip("192.0.2.4")));  // all four places taken
  held.pop_back();                                 // 192.0.2.3 authenticated or went away
  EXPECT_FALSE(admission.admit(ip("192.0.2.1")));  // its own two are still taken
  auto other = admission.admit(ip("::ffff:192.0.2.4"));
  ASSERT_TRUE(other);
  EXPECT_EQ(admission.pending(), 4u);
  other->release();
  other->release();  // once only
  EXPECT_EQ(admission.pending(), 3u);
  held.clear();
  EXPECT_EQ(admission.pending(), 0u);
}

TEST(Admission, CountsAnIpv6SourceByItsSlash64) {
  Admission admission({10, 1});
  auto first = admission.admit(ip("2001:db8:1:2::1"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(admission.admit(ip("2001:db8:1:2:ffff::9")));
  EXPECT_TRUE(admission.admit(ip("2001:db8:1:3::1")));
  auto mapped = admission.admit(ip("::ffff:198.51.100.1"));
  ASSERT_TRUE(mapped);
  EXPECT_FALSE(admission.admit(ip("198.51.100.1")));  // the same source
}

}  // namespace
