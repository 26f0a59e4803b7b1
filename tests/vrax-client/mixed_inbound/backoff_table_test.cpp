/*
 * Checks the error counting per /24 network with time points passed in by hand, so that a minute's
 * window is tested without waiting. Errors go in through record_error, which returns a warning at
 * the moment a network becomes blocked, and is_blocked is then asked at chosen times.
 */
#include "bin/vrax-client/mixed_inbound/backoff_table.hpp"

#include <gtest/gtest.h>

namespace vrax::inbound {
namespace {

using namespace std::chrono_literals;
using Clock = BackoffTable::Clock;

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IpAddress{Ipv4{{a, b, c, d}}}; }

TEST(BackoffTable, BlocksOnTheTwentyFirstErrorAndWarnsOnce) {
  BackoffTable table;
  const auto t0 = Clock::time_point{} + 1000s;
  for (int i = 1; i <= 20; ++i) {
    // Twenty different hosts share one counter, because only the first three octets matter.
    EXPECT_FALSE(table.record_error(v4(203, 0, 113, static_cast<std::uint8_t>(i)), t0 + i * 1s)) << i;
    EXPECT_FALSE(table.is_blocked(v4(203, 0, 113, 1), t0 + i * 1s));
  }
  auto warning = table.record_error(v4(203, 0, 113, 99), t0 + 21s);
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning,
            "warn: per-/24 mixed-inbound backoff engaged for 203.0.113.0/24 (20 classifying errors in 60 s window)");
  EXPECT_FALSE(table.record_error(v4(203, 0, 113, 1), t0 + 22s));  // once only
  // The block set at t0 + 21 s lasts 60 s: it holds at 80 s and is over at exactly 81 s.
  EXPECT_TRUE(table.is_blocked(v4(203, 0, 113, 200), t0 + 80s));
  EXPECT_FALSE(table.is_blocked(v4(203, 0, 114, 1), t0 + 22s));  // another /24
  EXPECT_FALSE(table.is_blocked(v4(203, 0, 113, 1), t0 + 81s));  // blocked_until passed
}

TEST(BackoffTable, WindowRestartsAfterSixtySeconds) {
  BackoffTable table;
  const auto t0 = Clock::time_point{} + 1000s;
  for (int i = 0; i < 20; ++i) table.record_error(v4(10, 1, 2, 3), t0);
  // Exactly 60 s later is still the same window.
  EXPECT_TRUE(table.record_error(v4(10, 1, 2, 3), t0 + 60s));
  // After the block: the next error starts a fresh window at count 1.
  const auto later = t0 + 121s;
  // The block ran from t0 + 60 s to t0 + 120 s, so this error at 121 s counts as 1; nineteen more
  // make 20, and the 21st blocks again.
  EXPECT_FALSE(table.record_error(v4(10, 1, 2, 3), later));
  EXPECT_FALSE(table.is_blocked(v4(10, 1, 2, 3), later));
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(table.record_error(v4(10, 1, 2, 3), later + 1s));
  EXPECT_TRUE(table.record_error(v4(10, 1, 2, 3), later + 2s));
}

TEST(BackoffTable, LoopbackAndIpv6AreNeverLimited) {
  BackoffTable table;
  const auto now = Clock::time_point{} + 10s;
  const IpAddress peers[] = {v4(127, 0, 0, 1), v4(127, 9, 9, 9), IpAddress{Ipv6{{0x20, 0x01}}}};
  for (const auto& peer : peers) {
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(table.record_error(peer, now));
    EXPECT_FALSE(table.is_blocked(peer, now));
  }
}

}  // namespace
}  // namespace vrax::inbound
