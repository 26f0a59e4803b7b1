/*
 * Checks how the client's and server's capabilities combine and which server capabilities are
 * refused before that. Rows give version, flags, stream limit, in-flight byte limit and hop count
 * in that order.
 */
#include "vrax-cloak/transport/caps.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vrax;
using namespace vrax::transport;
using frame::Caps;

TEST(caps, negotiation_table) {
  struct Row {
    Caps server;
    Caps expected;
  };
  // In the second row 0xffffffff & 0x2f leaves 0x2f, and the smaller stream limit, 64 rather than
  // 1000, is kept.
  const Row rows[] = {
      // flags are ANDed; hop_count is the server's; the larger version wins.
      {{0, 0x01, 64, 0x40000, 1}, {0, 0x01, 64, 0x40000, 1}},
      {{0, 0xffffffff, 1000, 0x40000, 3}, {0, 0x2f, 64, 0x40000, 3}},
      {{0, 0x21, 8, 0x40000, 1}, {0, 0x21, 8, 0x40000, 1}},
      // max_inflight_bytes: 0 means no limit, else the smaller.
      {{0, 0x2f, 64, 0, 1}, {0, 0x2f, 64, 262'144, 1}},
      {{0, 0x2f, 64, 1'000'000, 1}, {0, 0x2f, 64, 262'144, 1}},
      {{0, 0x2f, 64, 1'000, 1}, {0, 0x2f, 64, 1'000, 1}},
      {{7, 0x2f, 64, 1'000, 1}, {7, 0x2f, 64, 1'000, 1}},
  };
  for (const auto& r : rows) EXPECT_EQ(negotiate(client_caps, r.server).caps, r.expected) << r.server.flags;
  // With no limit on the client's side the server's 5,000 must stand. A plain minimum would give
  // 0, which means unlimited.
  Caps ours_unlimited = client_caps;
  ours_unlimited.max_inflight_bytes = 0;
  EXPECT_EQ(negotiate(ours_unlimited, {0, 1, 64, 5'000, 1}).caps.max_inflight_bytes, 5'000u);
  EXPECT_EQ(negotiate(ours_unlimited, {0, 1, 64, 0, 1}).caps.max_inflight_bytes, 0u);
}

TEST(caps, connect_confirmation_needs_both_sides) {
  // The two server values differ in bit 0x20, which turns confirmation on.
  EXPECT_TRUE(negotiate(client_caps, {0, 0x21, 64, 0, 1}).connect_confirmation());
  EXPECT_FALSE(negotiate(client_caps, {0, 0x01, 64, 0, 1}).connect_confirmation());
}

TEST(caps, server_must_speak_v0_with_the_base_flag) {
  EXPECT_TRUE(check_server_caps({0, 0x01, 64, 0, 1}));
  EXPECT_EQ(check_server_caps({1, 0x2f, 64, 0, 1}).error(), "server CAPS violates v0 (version=1)");
  // 0x2e has several flags but lacks 0x01, so it is refused although the version is right.
  EXPECT_EQ(check_server_caps({0, 0x2e, 64, 0, 1}).error(), "server CAPS violates v0 (version=0)");
  EXPECT_EQ(check_server_caps({4294967295u, 0, 64, 0, 1}).error(), "server CAPS violates v0 (version=4294967295)");
}

}  // namespace
