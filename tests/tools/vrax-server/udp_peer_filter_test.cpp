#include "udp_peer_filter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vrax::server::UdpPeerFilter;

asio::ip::address ip(const std::string& text) { return asio::ip::make_address(text); }

TEST(UdpPeerFilter, AcceptsOnlyAddressesItSentTo) {
  UdpPeerFilter filter;
  EXPECT_FALSE(filter.accepts(ip("192.0.2.1")));
  filter.note_sent(ip("192.0.2.1"));
  filter.note_sent(ip("2001:db8::1"));
  EXPECT_TRUE(filter.accepts(ip("192.0.2.1")));
  EXPECT_TRUE(filter.accepts(ip("::ffff:192.0.2.1")));  // the same peer, as a dual-stack socket reports it
  EXPECT_TRUE(filter.accepts(ip("2001:db8::1")));
  EXPECT_FALSE(filter.accepts(ip("192.0.2.2")));
  EXPECT_FALSE(filter.accepts(ip("2001:db8::2")));
}

TEST(UdpPeerFilter, ForgetsTheOldestPeerBeyondItsBound) {
  UdpPeerFilter filter;
  const auto nth = [](std::size_t i) {
    return asio::ip::address(asio::ip::address_v4(static_cast<asio::ip::address_v4::uint_type>(0x0a000000 + i)));
  };
  for (std::size_t i = 0; i <= UdpPeerFilter::max_peers; ++i) filter.note_sent(nth(i));
  filter.note_sent(nth(5));  // already known: no change of order
  EXPECT_FALSE(filter.accepts(nth(0)));
  EXPECT_TRUE(filter.accepts(nth(1)));
  EXPECT_TRUE(filter.accepts(nth(UdpPeerFilter::max_peers)));
}

}  // namespace
