/*
 * Drives a fresh HealthRecord in each test through failures, successes and reads at chosen
 * instants. Time comes in as an argument, so nothing sleeps and window edges can be checked to the
 * nanosecond. Reading is not passive: is_degraded and last_error both close an expired breaker and
 * zero its count, so the order of calls within a test matters.
 */
#include "bin/vrax-client/upstream/health.hpp"

#include <gtest/gtest.h>

namespace {

using vrax::upstream::HealthRecord;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

const TimePoint t0{std::chrono::hours(1)};
constexpr auto window = 30s;
const std::string trip3 = "upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s";

TEST(Health, ThirdFailureTripsTheBreakerForThirtySeconds) {
  HealthRecord h;
  EXPECT_EQ(h.record_failure(t0, window), std::nullopt);
  EXPECT_EQ(h.record_failure(t0, window), std::nullopt);
  EXPECT_FALSE(h.is_degraded(t0));
  EXPECT_EQ(h.record_failure(t0, window), trip3);
  EXPECT_TRUE(h.is_degraded(t0));
  // The window's end is exclusive: one nanosecond earlier still counts as open, t0 + 30s does not.
  EXPECT_TRUE(h.is_degraded(t0 + 30s - 1ns));
  EXPECT_EQ(h.last_error(t0 + 1s), "circuit breaker open");
}

TEST(Health, EveryFurtherFailureMovesTheWindowAndReportsAgain) {
  HealthRecord h;
  for (int i = 0; i < 3; ++i) h.record_failure(t0, window);
  EXPECT_EQ(h.record_failure(t0 + 20s, window),
            "upstream health: circuit breaker tripped after 4 consecutive failures; retrying in 30 s");
  // The failure at 20 s moved the end from 30 s to 50 s.
  EXPECT_TRUE(h.is_degraded(t0 + 40s));
  EXPECT_FALSE(h.is_degraded(t0 + 50s));
}

TEST(Health, ExpiredWindowClosesWithTheCountReset) {
  HealthRecord h;
  for (int i = 0; i < 3; ++i) h.record_failure(t0, window);
  // This read performs the reset that the next two expectations observe.
  EXPECT_FALSE(h.is_degraded(t0 + 30s));
  EXPECT_EQ(h.consecutive_failures(), 0u);
  EXPECT_EQ(h.open_until(), std::nullopt);
  // One more failure does not trip again.
  EXPECT_EQ(h.record_failure(t0 + 31s, window), std::nullopt);
  EXPECT_FALSE(h.is_degraded(t0 + 31s));
}

TEST(Health, StatusReadAppliesTheSameExpiry) {
  HealthRecord h;
  for (int i = 0; i < 3; ++i) h.record_failure(t0, window);
  EXPECT_EQ(h.last_error(t0 + 30s), std::nullopt);
  EXPECT_EQ(h.consecutive_failures(), 0u);
}

TEST(Health, SuccessWhileOpenClosesAndResets) {
  HealthRecord h;
  for (int i = 0; i < 3; ++i) h.record_failure(t0, window);
  h.record_success(12.6);
  EXPECT_FALSE(h.is_degraded(t0));
  EXPECT_EQ(h.consecutive_failures(), 0u);
  // 12.6 is shown rounded to a whole number.
  EXPECT_EQ(h.last_error(t0), "rtt 13 ms");
}

TEST(Health, LatencyIsSmoothedAfterTheFirstSample) {
  HealthRecord h;
  EXPECT_EQ(h.last_error(t0), std::nullopt);
  h.record_success(100);
  EXPECT_DOUBLE_EQ(h.connect_latency_ms(), 100);
  h.record_success(200);
  // The new sample weighs one tenth: 100 + 0.1 * (200 - 100) = 110.
  EXPECT_DOUBLE_EQ(h.connect_latency_ms(), 110);
  EXPECT_EQ(h.last_error(t0), "rtt 110 ms");
}

}  // namespace
