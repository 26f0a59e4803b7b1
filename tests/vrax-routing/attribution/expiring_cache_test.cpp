#include "vrax-routing/attribution/expiring_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using vrax::routing::ExpiringCache;
using Cache = ExpiringCache<int, std::string>;
using namespace std::chrono_literals;

TEST(ExpiringCache, EntryLivesUntilItsExpiry) {
  Cache cache;
  const Cache::Clock::time_point t0{};
  cache.insert(1, "one", t0 + 5s, t0);
  EXPECT_EQ(cache.find(1, t0 + 5s - 1ns), "one");
  EXPECT_EQ(cache.find(1, t0 + 5s), std::nullopt);
  EXPECT_EQ(cache.find(2, t0), std::nullopt);
  cache.insert(1, "again", t0 + 10s, t0 + 6s);
  EXPECT_EQ(cache.find(1, t0 + 9s), "again");
}

// A long run of distinct keys, each live for 1 s, one every millisecond:
// about 1,000 are live at any time, and the map must not keep the rest.
TEST(ExpiringCache, ExpiredEntriesDoNotAccumulate) {
  Cache cache;
  Cache::Clock::time_point now{};
  std::size_t largest = 0;
  for (int key = 0; key < 100'000; ++key) {
    now += 1ms;
    cache.insert(key, "x", now + 1s, now);
    largest = std::max(largest, cache.size());
  }
  EXPECT_LE(largest, 2 * 1000 + 1);
  EXPECT_EQ(cache.find(99'999, now), "x");
  EXPECT_EQ(cache.find(98'999, now), std::nullopt);
}

}  // namespace
