/*
 * Exercises a queue of pooled tunnels: which entries pruning drops, and which one a take hands
 * out. The fixture makes each tunnel by running a fake establisher on a local io_context, and the
 * tests push it with chosen start and last-use times. Time is passed into the calls as a value, so
 * limits can be tested to the nanosecond without waiting.
 */
#include "bin/vrax-client/upstream/pool_queue.hpp"

#include <gtest/gtest.h>

#include "support/run_coroutine.hpp"
#include "tests/vrax-client/upstream/fake_upstream.hpp"

namespace {

using namespace vrax::upstream;
using namespace upstream_test;
using support::run;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(RotationAge, ThreeQuartersSpreadByTheFractionNeverBelowThirty) {
  struct Case {
    std::uint64_t secs;
    double fraction;
    std::optional<std::int64_t> age;
  };
  // The fraction moves the age from three quarters to five quarters of the setting. 3600 s with
  // 0.5 gives 2700 + 900 = 3600; 100 s with 0.999 gives 75 + 49.95, cut to 124. 20 s would give 15
  // and is raised to 30. A setting of 0 gives no age at all.
  const Case cases[] = {
      {0, 0.5, std::nullopt}, {20, 0.0, 30},       {40, 0.0, 30},     {41, 0.0, 31},
      {3600, 0.0, 2700},      {3600, 0.001, 2701}, {3600, 0.5, 3600}, {100, 0.999, 124},
  };
  for (const auto& c : cases) {
    auto age = rotation_age(c.secs, c.fraction);
    ASSERT_EQ(age.has_value(), c.age.has_value()) << c.secs;
    if (age) {
      EXPECT_EQ(age->count(), *c.age) << c.secs << " " << c.fraction;
    }
  }
  // A huge setting saturates instead of wrapping into a short age.
  EXPECT_GT(rotation_age(UINT64_MAX, 0.9)->count(), 1'000'000'000);
}

class PoolQueueTest : public ::testing::Test {
 protected:
  // Relies on SetUp having made loopback(1) accept, because both results are dereferenced at once.
  TunnelPtr tunnel() {
    vrax::config::UpstreamConfig u;
    auto pending = run(io, est.attempt(u, loopback(1), 0));
    auto ready = run(io, est.finish(u, std::move(*pending)));
    return std::make_shared<Tunnel>("a", std::move(*ready));
  }

  // Must stay above est, which is built from it: members are constructed in declaration order.
  asio::io_context io;
  FakeEstablisher est{io, 1};
  PoolLimits limits{1, 90s};
  const TimePoint now{std::chrono::hours(10)};

  void SetUp() override { est.set(loopback(1), Behaviour::Accept); }
};

TEST_F(PoolQueueTest, PruneKeepsEntriesExactlyAtTheirLimits) {
  PoolQueue q;
  auto idle_at_limit = tunnel(), idle_past = tunnel(), old_at_limit = tunnel(), old_past = tunnel(), stopped = tunnel();
  stopped->retired = true;
  // The idle pair and the age pair each differ by one nanosecond, so a limit that is reached
  // exactly still keeps the entry. The retired tunnel goes although its times are fresh.
  q.push_back({idle_at_limit, now - 100s, now - 90s, std::nullopt});
  q.push_back({idle_past, now - 100s, now - 90s - 1ns, std::nullopt});
  q.push_back({old_at_limit, now - 30s, now, 30s});
  q.push_back({old_past, now - 30s - 1ns, now, 30s});
  q.push_back({stopped, now, now, std::nullopt});
  q.prune(now, limits);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.entries()[0].tunnel, idle_at_limit);
  EXPECT_EQ(q.entries()[1].tunnel, old_at_limit);
  // What left the pool is marked so its heartbeat closes it once idle.
  EXPECT_TRUE(idle_past->released);
  EXPECT_FALSE(idle_at_limit->released);
}

TEST_F(PoolQueueTest, SuccessiveTakesRotateAndSkipFullConnections) {
  PoolQueue q;
  auto a = tunnel(), b = tunnel(), c = tunnel();
  // c, at the front, is at its one-stream limit.
  auto stream = run(io, c->connection.open(vrax::Bytes{1}));
  ASSERT_TRUE(stream);
  for (auto& t : {c, a, b}) q.push_back({t, now, now, std::nullopt});

  // A take moves its entry to the back and stamps the time: c,a,b becomes c,b,a, then c,a,b, then
  // c,b,a.
  EXPECT_EQ(q.take_next(now + 1s, limits), a);
  EXPECT_EQ(q.take_next(now + 2s, limits), b);
  EXPECT_EQ(q.take_next(now + 3s, limits), a);
  EXPECT_EQ(q.entries().back().last_used_at, now + 3s);
  EXPECT_EQ(q.entries().front().tunnel, c);  // never taken, never moved
}

TEST_F(PoolQueueTest, NothingFreeGivesNothing) {
  PoolQueue q;
  auto a = tunnel();
  a->retired = true;
  q.push_back({a, now, now, std::nullopt});
  EXPECT_EQ(q.take_next(now, limits), nullptr);
}

}  // namespace
