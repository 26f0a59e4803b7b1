#include "target_policy.hpp"

#include <gtest/gtest.h>

namespace {

using vrax::server::target_allowed;
using vrax::server::TargetPolicy;

TEST(TargetPolicy, EachAddressClassUnderEachPolicy) {
  const struct {
    const char* address;
    bool loopback;
    bool public_;
  } cases[] = {
      {"127.0.0.1", true, false},
      {"127.255.0.9", true, false},
      {"::1", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"0.0.0.0", false, false},
      {"0.1.2.3", false, false},
      {"::", false, false},
      {"10.1.2.3", false, false},
      {"172.16.0.1", false, false},
      {"172.31.255.255", false, false},
      {"192.168.1.1", false, false},
      {"169.254.10.10", false, false},
      {"100.64.0.1", false, false},
      {"100.127.255.255", false, false},
      {"224.0.0.251", false, false},
      {"239.255.255.250", false, false},
      {"255.255.255.255", false, false},
      {"fc00::1", false, false},
      {"fd12:3456::1", false, false},
      {"fe80::1", false, false},
      {"fec0::1", false, false},
      {"ff02::1", false, false},
      {"::ffff:10.0.0.1", false, false},
      {"::ffff:192.168.0.1", false, false},
      {"::ffff:169.254.1.1", false, false},
      {"64:ff9b::a00:1", false, false},   // NAT64 form of 10.0.0.1
      {"64:ff9b::7f00:1", false, false},  // NAT64 form of 127.0.0.1: the gateway's, not ours
      // Neighbours of the refused ranges stay reachable.
      {"1.1.1.1", false, true},
      {"172.15.255.255", false, true},
      {"172.32.0.0", false, true},
      {"100.63.255.255", false, true},
      {"100.128.0.0", false, true},
      {"169.253.0.1", false, true},
      {"192.169.0.1", false, true},
      {"223.255.255.255", false, true},
      {"2001:db8::1", false, true},
      {"2606:4700::1111", false, true},
      {"::ffff:8.8.8.8", false, true},
      {"64:ff9b::808:808", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto a = asio::ip::make_address(c.address);
    EXPECT_TRUE(target_allowed(a, TargetPolicy::Any));
    EXPECT_EQ(target_allowed(a, TargetPolicy::Loopback), c.loopback);
    EXPECT_EQ(target_allowed(a, TargetPolicy::Public), c.public_);
  }
}

}  // namespace
