/*
 * Checks which texts parse as a socket address or an IP address, and that accepted ones print back
 * unchanged. Name lookup plays no part: "localhost" is refused in both forms.
 */
#include "vrax-core/socket_address.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SocketAddress, ParsesAndPrintsTheAcceptedForms) {
  struct Case {
    const char* in;
    const char* shown;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:53", "[::1]:53"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = vrax::parse_socket_address(c.in);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->to_string(), c.shown);
  }
}

TEST(SocketAddress, RejectsHostNamesAndMalformedText) {
  // The near misses matter most: port 65536 is one above the 16-bit range, "01" has a leading
  // zero, and IPv6 needs both brackets and a port.
  for (const char* in : {"", "localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                         "127.0.0.1:+80", "127.0.0.01:80", "1.2.3:80", "1.2.3.4.5:80", "::1:53", "[::1]", "[::1:53",
                         "[127.0.0.1]:53", " 127.0.0.1:80", "127.0.0.1:80 ", "256.0.0.1:80", "[::1%lo]:53"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(vrax::parse_socket_address(in));
  }
}

TEST(IpAddress, LoopbackRule) {
  EXPECT_TRUE(vrax::parse_ip_address("127.9.9.9")->is_loopback());
  EXPECT_TRUE(vrax::parse_ip_address("::1")->is_loopback());
  // An IPv4-mapped IPv6 address does not count as loopback, even though the address inside it
  // does.
  EXPECT_FALSE(vrax::parse_ip_address("::ffff:127.0.0.1")->is_loopback());
  EXPECT_FALSE(vrax::parse_ip_address("10.0.0.1")->is_loopback());
  EXPECT_FALSE(vrax::parse_ip_address("localhost"));
}

}  // namespace
