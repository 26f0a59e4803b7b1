/*
 * Tests the upstream manager's decisions with a scripted establisher and resolver in place of the
 * network: address races, retries, pooling, heartbeats, the breaker with its fallback, warm-up and
 * counters. A test first sets addresses, behaviours, config and timings, then calls make, then
 * opens streams and inspects what the fakes recorded and what was logged. Two clocks are in play.
 * Pool and health decisions read a frozen clock that moves through clock_offset, while retries,
 * deadlines and heartbeats run on real timers, so tests of those measure elapsed time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include "bin/vrax-client/upstream/upstream_manager.hpp"
#include "support/run_coroutine.hpp"
#include "tests/vrax-client/upstream/fake_upstream.hpp"
#include "vrax-core/counters.hpp"

namespace {

using namespace vrax;
using namespace vrax::upstream;
using namespace upstream_test;
using support::run;
using support::spawn;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The server text is the id plus ".test", and a test must put that same string in resolver->names
// or the lookup fails. The mode keeps its default, so reality counters stay still unless a test
// changes it.
config::UpstreamConfig upstream_named(const std::string& id) {
  config::UpstreamConfig u;
  u.id = id;
  u.server = id + ".test";
  u.uuid = "00112233445566778899aabbccddeeff";
  return u;
}

// Counters outlive a single test, so compare differences and not absolute values.
std::uint64_t counter(Counter c) { return snapshot()[static_cast<std::size_t>(c)]; }

// Members are plain settings to be changed before make. Replacing establisher afterwards would
// leave the manager with the old one.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    config.pool_min_size = 1;
    config.pool_max_size = 4;
    config.pool_max_streams_per_conn = 8;
    timings.acquire_retry = 20ms;
  }

  // The log callbacks and the clock refer back to the fixture, so they see later changes to it,
  // whereas timings are copied into the options here.
  std::shared_ptr<UpstreamManager> make(std::vector<config::UpstreamConfig> upstreams) {
    config.upstreams = std::move(upstreams);
    UpstreamManagerOptions options;
    options.timings = timings;
    options.output.out = [this](std::string_view l) { out.emplace_back(l); };
    options.output.err = [this](std::string_view l) { err.emplace_back(l); };
    options.output.warn = [this](std::string_view l) { warn.emplace_back(l); };
    // Evaluated at each call, so assigning clock_offset moves time for a manager that already
    // exists.
    options.now = [this] { return frozen + clock_offset; };
    return UpstreamManager::create(io.get_executor(), config, establisher, resolver, options);
  }

  // Drives io until the open has finished, so background work of the manager advances during this
  // call too.
  OpenResult open(UpstreamManager& m, const std::string& id, const std::string& payload = "req") {
    return run(io, m.open_stream("ctx", id, Bytes(payload.begin(), payload.end())));
  }
  OpenResult open_dedicated(UpstreamManager& m, const std::string& id) {
    return run(io, m.open_dedicated_stream("ctx", id, Bytes{1, 2, 3}));
  }

  asio::io_context io;
  // Waits on queues are not work to the io_context: keep it from stopping.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  // Declared after io because the fake keeps a reference to it; members are built in declaration
  // order.
  std::shared_ptr<FakeEstablisher> establisher = std::make_shared<FakeEstablisher>(io);
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  config::ClientConfig config;
  UpstreamTimings timings;
  // Pool and health decisions see a clock that moves only when told.
  const Clock::time_point frozen = Clock::now();
  // Starts at zero, which keeps the manager's clock slightly behind the real one. Tests that pass
  // Clock::now() to try_health rely on that gap being tiny next to the 30 s window.
  Clock::duration clock_offset{};
  std::vector<std::string> out, err, warn;
};

// ---- the address race ----

TEST_F(ManagerTest, FirstCompletedAttemptWinsAndTheRestAreCancelled) {
  // Attempts start in list order, so the hanging address goes first and the race has to move on
  // without it.
  resolver->names["a.test"] = {loopback(1), loopback(2), loopback(3)};
  establisher->set(loopback(1), Behaviour::Hang);
  establisher->set(loopback(2), Behaviour::Accept);
  establisher->set(loopback(3), Behaviour::Accept);
  auto m = make({upstream_named("a")});

  auto opened = open(*m, "a");
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->upstream_id, "a");
  EXPECT_THAT(err, ElementsAre("upstream `a`: resolved connected to 127.0.0.1:2"));
  // The third attempt was cancelled during its 700 ms stagger.
  ASSERT_EQ(establisher->attempted.size(), 2u);
  // The second attempt starts while the first is still pending, after its own 350 ms stagger; the
  // hanging attempt does not hold it back.
  EXPECT_GE(establisher->attempted[1].at - establisher->attempted[0].at, 350ms);
  EXPECT_EQ(establisher->servers.size(), 1u);
}

TEST_F(ManagerTest, RefusingUpstreamFailsAfterTwoEstablishments750msApart) {
  timings.acquire_retry = 750ms;
  // No behaviour is set for this address, and the fake then refuses it. Many tests below depend on
  // that default.
  resolver->names["a.test"] = {loopback(1)};
  auto m = make({upstream_named("a")});
  const auto attempts = counter(Counter::ReconnectAttempts), failed = counter(Counter::ReconnectFailed);
  const auto reality_failed = counter(Counter::RealityHandshakesFailed);

  auto opened = open(*m, "a");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(),
            "ctx: tunnel(a) failed: ctx: acquire upstream: upstream `a`: resolved addresses failed");
  EXPECT_THAT(err, ElementsAre("upstream `a`: acquire failed (attempt 1/2), retrying in 750ms: "
                               "upstream `a`: resolved addresses failed"));
  ASSERT_EQ(establisher->attempted.size(), 2u);
  EXPECT_GE(establisher->attempted[1].at - establisher->attempted[0].at, 750ms);
  // Each establishment counts one attempt and one failure, so the single open adds two of both.
  EXPECT_EQ(counter(Counter::ReconnectAttempts) - attempts, 2u);
  EXPECT_EQ(counter(Counter::ReconnectFailed) - failed, 2u);
  EXPECT_EQ(counter(Counter::RealityHandshakesFailed), reality_failed);  // standard mode
}

TEST_F(ManagerTest, RacesShareTheEstablishmentDeadline) {
  // Both addresses hang, so only this deadline can end the race. The dedicated open makes one
  // establishment; a retried one would need at least 2 s and break the upper bound below.
  timings.establish_deadline = 1s;
  resolver->names["a.test"] = {loopback(1), loopback(2)};
  establisher->set(loopback(1), Behaviour::Hang);
  establisher->set(loopback(2), Behaviour::Hang);
  auto m = make({upstream_named("a")});
  const auto started = Clock::now();
  auto opened = open_dedicated(*m, "a");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(),
            "ctx: dedicated tunnel(a) failed: ctx: acquire dedicated upstream: "
            "upstream `a`: connect exceeded global 1 s deadline");
  EXPECT_GE(Clock::now() - started, 1s);
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST_F(ManagerTest, PinnedAddressesThatFailFallBackToUntriedFreshAddresses) {
  auto a = upstream_named("a");
  a.pinned_addresses = {loopback(1), loopback(2)};
  // Address 2 is both pinned and in the lookup result. Having failed once, it is filtered out,
  // leaving only address 3 for the second race.
  resolver->names["a.test"] = {loopback(2), loopback(3)};
  establisher->set(loopback(3), Behaviour::Accept);
  auto m = make({a});

  auto opened = open(*m, "a");
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_THAT(err,
              ElementsAre("upstream `a`: all 2 pinned IP(s) failed \xE2\x80\x94 performing fresh DNS lookup",
                          "upstream `a`: fresh DNS connected to 127.0.0.1:3", "upstream `a`: fresh DNS connected"));
  std::vector<SocketAddress> tried;
  for (const auto& t : establisher->attempted) tried.push_back(t.address);
  // Address 2 appears once: a repeat here would mean the fresh race no longer skips what was
  // already tried.
  EXPECT_EQ(tried, (std::vector<SocketAddress>{loopback(1), loopback(2), loopback(3)}));
}

TEST_F(ManagerTest, FreshLookupWithNothingNewEndsTheEstablishment) {
  auto a = upstream_named("a");
  a.pinned_addresses = {loopback(1)};
  // The lookup itself succeeds, but its only address has just failed as a pinned one, so there is
  // no second race to run.
  resolver->names["a.test"] = {loopback(1)};
  auto m = make({a});
  auto opened = open_dedicated(*m, "a");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().to_string(),
              HasSubstr("acquire dedicated upstream: upstream `a`: fresh DNS produced no new addresses"));
}

TEST_F(ManagerTest, WithoutPinnedAddressesThereIsNoSecondLookup) {
  resolver->names["a.test"] = {loopback(1)};
  auto m = make({upstream_named("a")});
  // A dedicated open makes one establishment, so one lookup and no retry line are expected. A
  // pooled open would retry and log.
  ASSERT_FALSE(open_dedicated(*m, "a"));
  EXPECT_EQ(resolver->lookups, 1);
  EXPECT_THAT(err, ::testing::IsEmpty());
}

TEST_F(ManagerTest, LookupFailureEndsTheEstablishmentWithItsText) {
  // The resolver has no names at all, so the establishment ends before any address is attempted.
  auto m = make({upstream_named("a")});
  auto opened = open_dedicated(*m, "a");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(),
            "ctx: dedicated tunnel(a) failed: ctx: acquire dedicated upstream: "
            "upstream server `a.test`: lookup of a.test failed");
}

// ---- the pool ----

TEST_F(ManagerTest, SuccessiveOpensRotateOverPooledConnections) {
  // The warm-up makes this many connections, giving the rotation two to choose from.
  config.pool_min_size = 2;
  resolver->names["a.test"] = {loopback(1)};
  establisher->set(loopback(1), Behaviour::Accept);
  auto m = make({upstream_named("a")});
  auto report = run(io, m->warm_up());
  EXPECT_EQ(report.connections, 2u);
  EXPECT_THAT(out, ElementsAre("vrax-client warm pool: 2 pre-handshaked Kestrune connection(s) across 1 upstream(s)"));
  EXPECT_EQ(m->try_warm_connections("a"), 2u);

  std::vector<OpenedStream> streams;
  // Keeping the streams in the vector holds them open, so all three are live at once.
  for (int i = 0; i < 3; ++i) streams.push_back(std::move(*open(*m, "a")));
  // An open can return before the server side has logged it, so io gets time to deliver the
  // payloads.
  io.run_for(50ms);
  const auto log = establisher->open_log();
  ASSERT_EQ(log.size(), 3u);
  // The expected pattern is x, y, x. Which connection comes first is left open.
  EXPECT_NE(log[0], log[1]);
  EXPECT_EQ(log[0], log[2]);
  EXPECT_EQ(establisher->servers.size(), 2u);
}

TEST_F(ManagerTest, FullPoolWaitsForAFreeSlotWithinItsBound) {
  // One stream on each of at most four connections makes four slots in total. The fake gets the
  // same limit of one so that the pool's own check is what fills up.
  config.pool_max_streams_per_conn = 1;
  timings.pool_full_limit = 1s;
  establisher = std::make_shared<FakeEstablisher>(io, 1);
  resolver->names["a.test"] = {loopback(1)};
  establisher->set(loopback(1), Behaviour::Accept);
  auto m = make({upstream_named("a")});

  std::vector<OpenedStream> held;
  // Every earlier connection is busy at each step, so each open has to establish a new one: four
  // opens, four connections.
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*open(*m, "a")));
  EXPECT_EQ(establisher->servers.size(), 4u);

  // Nothing frees: the fifth gives up after the bound.
  auto started = Clock::now();
  auto fifth = open(*m, "a");
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().to_string(),
            "ctx: tunnel(a) failed: ctx: acquire upstream: upstream `a`: "
            "no free stream slot within 1 s (pool full)");
  EXPECT_GE(Clock::now() - started, 1s);

  // A stream that ends frees its slot for a waiting open.
  std::optional<OpenResult> waiting;
  // Started without waiting for it, so the test can free a slot while this open is queued.
  spawn(io, m->open_stream("ctx", "a", Bytes{9}), waiting);
  io.run_for(100ms);
  // Still pending after 100 ms of its 1 s bound, which proves it is waiting and has not failed
  // early.
  EXPECT_FALSE(waiting);
  // Destroying the held stream ends it, and that frees its slot.
  held.erase(held.begin());
  started = Clock::now();
  while (!waiting) io.run_one();
  ASSERT_TRUE(*waiting);
  // About 900 ms of the bound remained, so finishing within 200 ms shows that the freed slot woke
  // the waiter.
  EXPECT_LT(Clock::now() - started, 200ms);
  EXPECT_EQ(establisher->servers.size(), 4u);
}

TEST_F(ManagerTest, StreamLimitRaceIsRetriedFourTimesThenReported) {
  // The multiplexer's limit is below the pool's, as when another task took
  // the last slot between the pool's check and the open.
  establisher = std::make_shared<FakeEstablisher>(io, 1);
  resolver->names["a.test"] = {loopback(1)};
  establisher->set(loopback(1), Behaviour::Accept);
  auto m = make({upstream_named("a")});
  auto held = open(*m, "a");
  ASSERT_TRUE(held);
  const auto started = Clock::now();
  auto second = open(*m, "a");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "ctx: tunnel(a) failed: ctx: per-connection stream limit reached after 4 attempts");
  EXPECT_GE(Clock::now() - started, 90ms);  // 15 + 30 + 45
  // Hitting the stream limit is a local condition, not a fault of the upstream, so it must not
  // count towards the breaker.
  EXPECT_TRUE(m->try_health("a", Clock::now()) == routing::UpstreamHealth::Healthy);
  // The pool still sees one of eight streams in use and so keeps choosing the same connection
  // instead of making another.
  EXPECT_EQ(establisher->servers.size(), 1u);
}

TEST_F(ManagerTest, IdleAndOldConnectionsAreNotReused) {
  struct Case {
    std::uint64_t rotation_secs;
    Clock::duration later;
    bool reused;
  };
  // A rotation of 0 turns age-based rotation off, so the first pair tests the idle timeout alone.
  // In the second pair 30 s is far below the 90 s timeout, so age alone decides. Both limits are
  // inclusive: the exact value is still reused, 1 ms more is not.
  const Case cases[] = {
      {0, 90s, true},  // idle exactly the timeout
      {0, 90s + 1ms, false},
      {20, 30s, true},  // rotation age of 20 s is 30 s
      {20, 30s + 1ms, false},
  };
  for (const auto& c : cases) {
    // A new fake for each case restarts the server count at zero.
    establisher = std::make_shared<FakeEstablisher>(io);
    config.session_rotation_secs = c.rotation_secs;
    config.pool_idle_timeout_secs = 90;
    resolver->names["a.test"] = {loopback(1)};
    establisher->set(loopback(1), Behaviour::Accept);
    // Must be reset before the first open, or the connection would be stamped with the previous
    // case's later time and look younger than intended.
    clock_offset = {};
    auto m = make({upstream_named("a")});
    // The returned stream is a temporary and is dropped at once, leaving the connection idle for
    // the second open.
    ASSERT_TRUE(open(*m, "a"));
    clock_offset = c.later;
    ASSERT_TRUE(open(*m, "a"));
    EXPECT_EQ(establisher->servers.size(), c.reused ? 1u : 2u) << c.rotation_secs << " " << c.later.count();
  }
}

// ---- heartbeats ----

TEST_F(ManagerTest, ConnectionWhosePeerStopsAnsweringIsRetired) {
  timings.pong_deadline = 300ms;
  resolver->names["a.test"] = {loopback(1)};
  establisher->set(loopback(1), Behaviour::Accept);
  establisher->answer_pings(false);
  auto m = make({upstream_named("a")});
  run(io, m->warm_up());
  // The warm-up has already logged its connection; clearing it leaves only heartbeat lines to
  // compare.
  err.clear();
  // The 300 ms deadline falls between the two runs: 200 ms in total is too early, 500 ms is past
  // it.
  io.run_for(200ms);
  EXPECT_THAT(err, ::testing::IsEmpty());
  io.run_for(300ms);
  EXPECT_THAT(err, ElementsAre("upstream `a` heartbeat timed out; retiring pooled dispatcher"));
  // The next acquisition drops it and makes a new connection.
  ASSERT_TRUE(open(*m, "a"));
  EXPECT_EQ(establisher->servers.size(), 2u);
  // The new connection counts and the retired one does not, even though the fake still holds both
  // server sides.
  EXPECT_EQ(m->try_warm_connections("a"), 1u);
}

TEST_F(ManagerTest, HeartbeatLeavesBusyConnectionsAndAnsweringPeersAlone) {
  timings.pong_deadline = 100ms;
  // With a ping due every 150 ms, the 600 ms run below covers several intervals, enough for a
  // wrong retirement to show.
  timings.heartbeat_interval = 150ms;
  resolver->names["a.test"] = {loopback(1)};
  establisher->set(loopback(1), Behaviour::Accept);
  auto m = make({upstream_named("a")});
  auto held = open(*m, "a");
  ASSERT_TRUE(held);
  // Turned off only after the open, on the server side of this one connection.
  establisher->servers[0]->answer_pings = false;
  io.run_for(600ms);
  EXPECT_THAT(err, Contains("upstream `a`: resolved connected to 127.0.0.1:1"));
  EXPECT_EQ(err.size(), 1u);  // streams open: no retirement
  // Overwriting the result with an error destroys the stream it held, which makes the connection
  // idle. The error's contents play no part.
  held = std::unexpected(
      UpstreamError{UpstreamError::Kind::Primary, "dropped", false, "a", {OpenError::Kind::NoPool, "dropped"}});
  // The peer was silent all along; retirement comes only now that no stream would be cut off by
  // it.
  io.run_for(500ms);
  EXPECT_THAT(err, Contains("upstream `a` heartbeat timed out; retiring pooled dispatcher"));
}

// ---- breaker and fallback ----

class FallbackTest : public ManagerTest {
 protected:
  // Address 1 gets no behaviour and so refuses, while address 2 accepts: a fails and b works as
  // its fallback.
  void SetUp() override {
    resolver->names["a.test"] = {loopback(1)};
    resolver->names["b.test"] = {loopback(2)};
    establisher->set(loopback(2), Behaviour::Accept);
    config.fallback_upstream = "b";
  }
};

TEST_F(FallbackTest, FailedPrimaryTriesTheFallbackThenTheBreakerSkipsThePrimary) {
  auto m = make({upstream_named("a"), upstream_named("b")});
  const std::string a_error = "ctx: acquire upstream: upstream `a`: resolved addresses failed";

  auto first = open(*m, "a");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->upstream_id, "b");
  EXPECT_THAT(warn, ElementsAre("warn: ctx: tunnel(a) failed (" + a_error + "); trying fallback tunnel(b)"));
  // A pooled open makes two establishments, and each failure counts, so one open leaves the count
  // one short of three.
  EXPECT_EQ(m->try_health("a", Clock::now()), routing::UpstreamHealth::Healthy);  // two failures

  ASSERT_TRUE(open(*m, "a"));  // the third failure trips
  EXPECT_THAT(err, Contains("upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s"));
  EXPECT_EQ(m->try_health("a", Clock::now()), routing::UpstreamHealth::Degraded);
  EXPECT_EQ(m->try_last_error("a"), "circuit breaker open");

  const auto tried = establisher->attempted.size();
  warn.clear();
  auto third = open(*m, "a");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->upstream_id, "b");
  EXPECT_THAT(warn, ElementsAre("warn: ctx: tunnel(a) degraded; opening on fallback tunnel(b)"));
  // An open breaker sends the stream straight to the fallback, without spending the retry delay on
  // a.
  EXPECT_EQ(establisher->attempted.size(), tried);  // a was not contacted

  // 30 s later the primary is tried again and one failure does not re-trip.
  clock_offset = 30s;
  warn.clear();
  ASSERT_TRUE(open(*m, "a"));
  EXPECT_THAT(warn, ElementsAre(HasSubstr("tunnel(a) failed (")));
  // The window ends exactly at this offset, so the breaker closes with its count at zero and a is
  // contacted again.
  EXPECT_GT(establisher->attempted.size(), tried);
  // The real clock lags the manager's by the offset, so 30 s is added here to match. The failures
  // of this one open start from zero and stay below three.
  EXPECT_EQ(m->try_health("a", Clock::now() + 30s), routing::UpstreamHealth::Healthy);
}

TEST_F(FallbackTest, ErrorTextsWhenBothFail) {
  establisher->set(loopback(2), Behaviour::Refuse);
  auto m = make({upstream_named("a"), upstream_named("b")});
  const std::string ea = "ctx: acquire upstream: upstream `a`: resolved addresses failed";
  const std::string eb = "ctx: acquire upstream: upstream `b`: resolved addresses failed";
  auto opened = open(*m, "a");
  ASSERT_FALSE(opened);
  // The upstream tried first is named first. Compare the last expectation of this test, where the
  // breaker reverses the order.
  EXPECT_EQ(opened.error().to_string(), "ctx: tunnel(a) failed: " + ea + "; fallback tunnel(b) failed: " + eb);

  open(*m, "a");  // a now has 4 failures: open
  warn.clear();
  opened = open(*m, "a");
  ASSERT_FALSE(opened);
  // With the breaker open and the fallback failing too, the original gets one more try instead of
  // the caller getting an error at once. Both steps leave a warning, in that order.
  EXPECT_THAT(warn, ElementsAre("warn: ctx: tunnel(a) degraded; opening on fallback tunnel(b)",
                                "warn: ctx: fallback tunnel(b) failed (" + eb + "); probing original tunnel(a) once"));
  EXPECT_EQ(opened.error().to_string(), "ctx: fallback tunnel(b) failed: " + eb + "; original tunnel(a) failed: " + ea);
}

TEST_F(FallbackTest, DedicatedStreamsNameThemselves) {
  auto m = make({upstream_named("a"), upstream_named("b")});
  const std::string ea = "ctx: acquire dedicated upstream: upstream `a`: resolved addresses failed";
  // A dedicated open is not retried and so adds one failure, which takes three opens to trip the
  // breaker where pooled opens need two.
  for (int i = 0; i < 3; ++i) {
    auto opened = open_dedicated(*m, "a");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->upstream_id, "b");
  }
  EXPECT_EQ(warn.size(), 3u);
  EXPECT_EQ(warn[0], "warn: ctx: dedicated tunnel(a) failed (" + ea + "); trying fallback tunnel(b)");
  EXPECT_EQ(m->try_health("a", Clock::now()), routing::UpstreamHealth::Degraded);
  warn.clear();
  ASSERT_TRUE(open_dedicated(*m, "a"));
  // Only one warning: a is skipped, so there is no failure line for it.
  EXPECT_THAT(warn, ElementsAre("warn: ctx: tunnel(a) degraded; opening dedicated stream on fallback tunnel(b)"));
  // Dedicated connections never join the pool.
  EXPECT_EQ(m->try_warm_connections("b"), 0u);
}

TEST_F(FallbackTest, FallbackEqualToThePrimaryIsNotUsed) {
  config.fallback_upstream = "a";
  auto m = make({upstream_named("a"), upstream_named("b")});
  // Two opens with two establishments each make four failures, more than enough to trip.
  for (int i = 0; i < 2; ++i) open(*m, "a");
  EXPECT_TRUE(m->is_degraded("a"));
  auto opened = open(*m, "a");
  ASSERT_FALSE(opened);
  // The text names a failed connection and not an open breaker: with no other upstream to turn to,
  // a degraded primary is still contacted.
  EXPECT_EQ(opened.error().to_string(),
            "ctx: tunnel(a) failed: ctx: acquire upstream: upstream `a`: resolved addresses failed");
  EXPECT_THAT(warn, ::testing::IsEmpty());
}

TEST_F(FallbackTest, UnknownUpstreamHasNoPool) {
  // The fixture names b as fallback, but only a is configured here.
  auto m = make({upstream_named("a")});
  auto opened = open(*m, "zz");
  ASSERT_FALSE(opened);
  // The failure is reported for zz alone, with no fallback part.
  EXPECT_EQ(opened.error().to_string(), "ctx: tunnel(zz) failed: ctx: no pool for upstream `zz`");
  // The kind lets callers tell a missing upstream from a failed connection without parsing the
  // text.
  EXPECT_EQ(opened.error().primary.kind, OpenError::Kind::NoPool);
  EXPECT_EQ(m->try_health("zz", Clock::now()), routing::UpstreamHealth::NoPool);
}

// ---- warm-up ----

TEST_F(ManagerTest, WarmUpFailuresAreReportedAndLeaveHealthAlone) {
  config.pool_min_size = 2;
  resolver->names["a.test"] = {loopback(1)};
  auto m = make({upstream_named("a")});
  auto report = run(io, m->warm_up());
  EXPECT_EQ(report.connections, 0u);
  // One line for each of the two wanted connections. The warm-up does not retry, so a failed
  // connection is left to later opens.
  EXPECT_THAT(
      err,
      ElementsAre("upstream `a`: pool warmup skipped (will retry on demand): upstream `a`: resolved addresses failed",
                  "upstream `a`: pool warmup skipped (will retry on demand): upstream `a`: resolved addresses failed"));
  EXPECT_THAT(out, ElementsAre("vrax-client warm pool: 0 pre-handshaked Kestrune connection(s) across 1 upstream(s)"));
  EXPECT_EQ(m->try_last_error("a"), std::nullopt);
  // Two failures on a clean record stay below three. Had the warm-up's two been counted, the total
  // of four would have tripped the breaker.
  for (int i = 0; i < 2; ++i) m->record_failure("a");
  EXPECT_FALSE(m->is_degraded("a"));  // the warm-up counted nothing
}

TEST_F(ManagerTest, WarmUpAbandonsUnfinishedEstablishmentsPerUpstream) {
  timings.warm_up_bound = 1s;
  resolver->names["a.test"] = {loopback(1)};
  resolver->names["b.test"] = {loopback(2)};
  // The address race completes and the capability exchange then hangs, so only the warm-up bound
  // can end the wait.
  establisher->set(loopback(1), Behaviour::SilentCaps);
  establisher->set(loopback(2), Behaviour::SilentCaps);
  auto m = make({upstream_named("a"), upstream_named("b")});
  const auto attempts = counter(Counter::ReconnectAttempts);
  const auto outcomes = counter(Counter::ReconnectSuccess) + counter(Counter::ReconnectFailed);
  const auto started = Clock::now();
  auto report = run(io, m->warm_up());
  // Each upstream gets its own 1 s and they are handled one after the other, so two silent ones
  // take at least 2 s.
  EXPECT_GE(Clock::now() - started, 2s);
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(report.connections, 0u);
  EXPECT_EQ(report.upstreams, 2u);
  EXPECT_THAT(err, Contains("upstream `a`: pool warm-up timed out after 1 s; will retry on demand"));
  EXPECT_THAT(err, Contains("upstream `b`: pool warm-up timed out after 1 s; will retry on demand"));
  // Gives abandoned establishments a chance to report late, which the last expectation would
  // catch.
  io.run_for(100ms);
  EXPECT_EQ(counter(Counter::ReconnectAttempts) - attempts, 2u);
  // Abandoned establishments count as attempted but neither as succeeded nor as failed, so
  // attempts can exceed the sum of the outcomes.
  EXPECT_EQ(counter(Counter::ReconnectSuccess) + counter(Counter::ReconnectFailed), outcomes);
}

// ---- counters ----

TEST_F(ManagerTest, RealityCountersFollowTheRaceOutcome) {
  auto r = upstream_named("r");
  r.mode = "reality";
  resolver->names["r.test"] = {loopback(1)};
  auto m = make({r});
  const auto ok = counter(Counter::RealityHandshakesOk), failed = counter(Counter::RealityHandshakesFailed);
  const auto reconnect_failed = counter(Counter::ReconnectFailed);

  // Each dedicated open counts one failed handshake. The third also trips the breaker, yet with no
  // fallback configured the next open still reaches the address.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(open_dedicated(*m, "r"));
  EXPECT_EQ(counter(Counter::RealityHandshakesFailed) - failed, 3u);

  establisher->set(loopback(1), Behaviour::NoCaps);
  auto opened = open_dedicated(*m, "r");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().to_string(), HasSubstr("connection closed before CAPS"));
  // The handshake is judged by the race, which was won; the later failure of the capability
  // exchange does not take it back.
  EXPECT_EQ(counter(Counter::RealityHandshakesOk) - ok, 1u);
  // Three lost races plus one failed capability exchange: reconnect failures cover both stages.
  EXPECT_EQ(counter(Counter::ReconnectFailed) - reconnect_failed, 4u);
}

// ---- first reply ----

TEST_F(ManagerTest, FirstReplyWaitsShortOrLong) {
  resolver->names["a.test"] = {loopback(1)};
  establisher->set(loopback(1), Behaviour::Accept);
  establisher->caps_flags(0x21);
  auto m = make({upstream_named("a")});
  auto opened = open(*m, "a");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->connect_confirmation);

  auto started = Clock::now();
  // The false argument selects the short wait. It ends empty because the server has written
  // nothing, and the stream must remain usable for the second read.
  auto none = run(io, m->await_first_reply(opened->stream, false));
  EXPECT_FALSE(none);
  EXPECT_GE(Clock::now() - started, 250ms);

  // Safe to index only because the wait above also ran the server side, which has accepted the
  // stream by now.
  auto& server_stream = establisher->servers[0]->streams.at(0);
  run(io, server_stream.write(Bytes{0}));
  // The true argument selects the long wait, which returns as soon as the byte arrives.
  auto reply = run(io, m->await_first_reply(opened->stream, true));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, mux::StreamRead::Kind::Data);
  EXPECT_EQ(reply->data, Bytes{0});
}

}  // namespace
