/*
 * Tests host-route leases at two levels. The book tests drive the bookkeeping directly with
 * invented time points, so expiry is checked to the millisecond without a clock, a thread or a
 * command. The table tests run the same rules on live event-loop threads and read the outcome from
 * the commands the fake has recorded. There, acquire stores its result in TableLab, which keeps
 * the lease held until drop_leases clears it; closing the gate keeps a command under way while
 * further requesters arrive.
 */
#include "bin/vrax-client/tun/host_route_leases.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/vrax-client/tun/fake_route_commands.hpp"

namespace {

using namespace std::chrono_literals;
using vrax::Ipv4;
using vrax::client::tun::HostRouteLease;
using vrax::client::tun::HostRouteLeaseBook;
using vrax::client::tun::HostRouteLeaseTable;
using vrax::client::tun::LeaseResult;
using vrax::platform::CommandError;
using Step = HostRouteLeaseBook::Step;
using vrax_test::FakeCommands;

const Ipv4 host{{198, 51, 100, 10}};
const Ipv4 other_host{{198, 51, 100, 11}};
const Ipv4 gateway{{192, 0, 2, 1}};
// The book is handed the time with each call, so an arbitrary origin will do; the expected
// expiries below are offsets from it.
const HostRouteLeaseBook::TimePoint t0{};

// A route the book holds for one holder from `at`.
HostRouteLeaseBook book_with_holder(Ipv4 address, HostRouteLeaseBook::TimePoint at) {
  HostRouteLeaseBook book(120s);
  EXPECT_EQ(book.acquire(address), Step::Install);
  // Success alone gives the route no holder; take then counts the installer as one. Without take
  // the linger would already run from `at`, as AnInstalledRouteNobodyTookLingers shows.
  book.install_succeeded(address, at);
  book.take(address);
  return book;
}

// Two holders release at 10 s and 20 s. The first release sets no expiry, the second sets 20 s +
// 120 s = 140 s.
TEST(HostRouteLeaseBook, TheLastReleaseStartsTheLingerAndItsEndForgetsTheRoute) {
  auto book = book_with_holder(host, t0);
  EXPECT_EQ(book.acquire(host), Step::Held);  // a second holder
  book.release(host, t0 + 10s);
  EXPECT_FALSE(book.next_expiry()) << "one holder is left";
  book.release(host, t0 + 20s);
  EXPECT_EQ(book.next_expiry(), t0 + 140s);
  // The expiry is inclusive: nothing is due 1 ms before 140 s, and the route is returned at
  // exactly 140 s. Returning it also drops the entry, so size becomes 0.
  EXPECT_TRUE(book.expire(t0 + 140s - 1ms).empty());
  EXPECT_EQ(book.expire(t0 + 140s), std::vector<Ipv4>{host});
  EXPECT_EQ(book.size(), 0u);
  EXPECT_EQ(book.acquire(host), Step::Install) << "an expired route is installed anew";
}

// The release at t0 would end the route at 120 s, but the new lease cancels that, so even 1000 s
// expires nothing. The linger starts afresh at the next release: 1000 s + 120 s = 1120 s.
TEST(HostRouteLeaseBook, ALeaseInsideTheLingerKeepsTheRoute) {
  auto book = book_with_holder(host, t0);
  book.release(host, t0);
  EXPECT_EQ(book.acquire(host), Step::Held);
  EXPECT_TRUE(book.expire(t0 + 1000s).empty()) << "held routes never expire";
  book.release(host, t0 + 1000s);
  EXPECT_EQ(book.expire(t0 + 1120s), std::vector<Ipv4>{host});
}

// The first requester is told to install, and a second one for the same address to wait for that
// outcome. Another address is independent: after the failure the one remaining entry is
// other_host's, and host starts again with Install.
TEST(HostRouteLeaseBook, RequestersDuringAnInstallationWaitAndAFailureForgetsTheAddress) {
  HostRouteLeaseBook book(120s);
  EXPECT_EQ(book.acquire(host), Step::Install);
  EXPECT_EQ(book.acquire(host), Step::Wait);
  EXPECT_EQ(book.acquire(other_host), Step::Install);
  book.install_failed(host);
  EXPECT_EQ(book.size(), 1u);
  EXPECT_EQ(book.acquire(host), Step::Install);
}

// A route installed for waiters that all gave up still goes away.
TEST(HostRouteLeaseBook, AnInstalledRouteNobodyTookLingers) {
  // No take follows the success, so the linger counts from the installation time: t0 + 120 s.
  HostRouteLeaseBook book(120s);
  EXPECT_EQ(book.acquire(host), Step::Install);
  book.install_succeeded(host, t0);
  EXPECT_EQ(book.expire(t0 + 120s), std::vector<Ipv4>{host});
}

// Each acquisition may ask the route to stay until a deadline; the route
// goes once the last holder released it and every deadline has passed.
TEST(HostRouteLeaseBook, AcquisitionDeadlinesAndTheReleaseLingerTogetherDecideTheExpiry) {
  using Seconds = std::chrono::seconds;
  // Both values are seconds: `at` is an offset from t0, and the deadline asked for is at + linger.
  struct Acquisition {
    Seconds at;
    Seconds linger;
  };
  struct Case {
    const char* name;
    Seconds book_linger;
    std::vector<Acquisition> acquisitions;
    std::vector<Seconds> releases;  // one per acquisition
    Seconds expiry;
  };
  // The expected expiry is the later of two times: last release plus the book's linger, and the
  // latest acquisition deadline. In the first row the deadlines are 120 s and 30 + 120 = 150 s,
  // and the last release gives 50 + 0 = 50 s, so 150 s wins. In the fourth row a zero linger adds
  // no deadline of its own, leaving 10 + 120 = 130 s.
  const std::vector<Case> cases = {
      {"the later acquisition defines the deadline", 0s, {{0s, 120s}, {30s, 120s}}, {40s, 50s}, 150s},
      {"an earlier deadline never shortens a later one", 0s, {{0s, 120s}, {10s, 5s}}, {20s, 20s}, 120s},
      {"held past the deadline: removed at the release", 0s, {{0s, 120s}}, {200s}, 200s},
      {"a zero linger keeps the book's release linger", 120s, {{0s, 0s}}, {10s}, 130s},
      {"a deadline beyond the release linger wins", 120s, {{0s, 300s}}, {10s}, 300s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRouteLeaseBook book(c.book_linger);
    for (std::size_t i = 0; i < c.acquisitions.size(); ++i) {
      const auto& a = c.acquisitions[i];
      // The first acquisition has to install and take the route. Later ones find it installed, and
      // the answer Held already counts them as holders, so they need no take.
      if (i == 0) {
        ASSERT_EQ(book.acquire(host, t0 + a.at, a.linger), Step::Install);
        book.install_succeeded(host, t0 + a.at);
        book.take(host);
      } else {
        ASSERT_EQ(book.acquire(host, t0 + a.at, a.linger), Step::Held);
      }
    }
    for (const auto& at : c.releases) {
      // Checked just before the release, while a holder is still counted. In the third row the 120
      // s deadline has long passed at 200 s, yet the route stays until this holder lets go.
      EXPECT_TRUE(book.expire(t0 + at).empty()) << "held routes never expire";
      book.release(host, t0 + at);
    }
    EXPECT_EQ(book.next_expiry(), t0 + c.expiry);
    EXPECT_TRUE(book.expire(t0 + c.expiry - 1ms).empty());
    EXPECT_EQ(book.expire(t0 + c.expiry), std::vector<Ipv4>{host});
  }
}

// other_host's command has not reported back yet, so take_all returns host alone and keeps the
// unfinished entry, which is the one that size still counts.
TEST(HostRouteLeaseBook, TakeAllLeavesInstallationsUnderWay) {
  auto book = book_with_holder(host, t0);
  EXPECT_EQ(book.acquire(other_host), Step::Install);
  EXPECT_EQ(book.take_all(), std::vector<Ipv4>{host});
  EXPECT_EQ(book.size(), 1u);
}

// The text the fake records for an install and a removal. Comparing whole lists of these checks
// the number and the order of commands as well as their content.
const std::string install_host = "replace 198.51.100.10/32 via 192.0.2.1";
const std::string remove_host = "delete 198.51.100.10/32 via 192.0.2.1";

// TableLab: a lease table on a running event loop (two threads, as the
// client has) with the fake commands on a blocking pool.
class TableLab {
 public:
  explicit TableLab(std::chrono::steady_clock::duration linger = 120s)
      : table_(HostRouteLeaseTable::create(gateway, commands_, io_.get_executor(), blocking_.get_executor(), linger)) {
    // The threads start in the constructor's body, after the members they work with have been
    // built.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters. The gate opens first, because a command still held there would block the
  // final join of the pool. The leases go while the table and its loop still exist, and the loop
  // threads are joined before the members they use are destroyed.
  ~TableLab() {
    commands_->open_gate();
    {
      std::lock_guard lock(mutex_);
      results_.clear();
    }
    table_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  FakeCommands& commands() { return *commands_; }
  HostRouteLeaseTable& table() { return *table_; }

  // acquire starts one requester (with the table's linger alone when
  // `linger` is zero); its result lands in results().
  void acquire(Ipv4 address, std::chrono::steady_clock::duration linger = {}) {
    // The handler runs on one of the loop threads, hence the lock. Storing the result is what
    // keeps a successful lease alive after the coroutine has ended.
    asio::co_spawn(io_, acquire_from(table_, address, linger), [this](std::exception_ptr, LeaseResult result) {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(result));
    });
  }
  // (A coroutine argument: g++ 12 releases a shared_ptr captured by a lambda
  // handed to co_spawn twice.)
  static asio::awaitable<LeaseResult> acquire_from(std::shared_ptr<HostRouteLeaseTable> table, Ipv4 address,
                                                   std::chrono::steady_clock::duration linger) {
    // (Not a conditional expression: g++ 12 miscompiles co_await inside one.)
    if (linger == linger.zero()) {
      auto result = co_await table->acquire(address);
      co_return std::move(result);
    }
    auto result = co_await table->acquire(address, linger);
    co_return std::move(result);
  }
  std::size_t result_count() {
    std::lock_guard lock(mutex_);
    return results_.size();
  }
  // drop_leases releases every lease the requesters got.
  void drop_leases() {
    std::lock_guard lock(mutex_);
    results_.clear();
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // One entry per result in order of arrival, with an empty string for a success, so a list of
    // empty strings means that nobody failed.
    for (const auto& r : results_) out.push_back(r ? "" : to_string(r.error()));
    return out;
  }

  // eventually: whether `done` becomes true within a few seconds.
  template <typename Done>
  static bool eventually(Done done) {
    // The condition is tested before the first sleep and then about every 2 ms; false is returned
    // after ten seconds.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  asio::io_context io_;
  // Keeps run() from returning while no request is pending, as between two acquisitions in a test.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  // With two threads two commands could overlap, so a test that sees them run singly is seeing the
  // table's doing and not a limit of the pool.
  asio::thread_pool blocking_{2};
  std::shared_ptr<FakeCommands> commands_ = std::make_shared<FakeCommands>();
  std::shared_ptr<HostRouteLeaseTable> table_;
  std::mutex mutex_;
  std::vector<LeaseResult> results_;
  std::vector<std::thread> threads_;
};

TEST(HostRouteLeaseTable, ConcurrentLeasesOnOneAddressInstallItOnce) {
  TableLab lab;
  lab.commands().close_gate();
  for (int i = 0; i < 5; ++i) lab.acquire(host);
  // A command is recorded before it passes the gate, so one call here means that the installation
  // has begun and cannot finish yet.
  ASSERT_TRUE(TableLab::eventually([&] { return lab.commands().calls().size() == 1; }));
  std::this_thread::sleep_for(50ms);  // the others had their chance to run a second command
  lab.commands().open_gate();
  ASSERT_TRUE(TableLab::eventually([&] { return lab.result_count() == 5; }));
  EXPECT_EQ(lab.errors(), std::vector<std::string>(5, ""));
  EXPECT_EQ(lab.commands().calls(), std::vector<std::string>{install_host});
}

// Installations run one at a time, even for different addresses.
TEST(HostRouteLeaseTable, InstallationsOfDifferentAddressesRunOneAfterTheOther) {
  TableLab lab;
  lab.commands().close_gate();
  lab.acquire(host);
  lab.acquire(other_host);
  ASSERT_TRUE(TableLab::eventually([&] { return lab.commands().calls().size() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lab.commands().calls().size(), 1u) << "the second waits for the first";
  lab.commands().open_gate();
  ASSERT_TRUE(TableLab::eventually([&] { return lab.result_count() == 2; }));
  EXPECT_EQ(lab.commands().calls().size(), 2u);
}

TEST(HostRouteLeaseTable, AFailedInstallationReachesEveryWaiterAndLeavesNoEntry) {
  TableLab lab;
  lab.commands().close_gate();
  lab.commands().fail_installs(true);
  for (int i = 0; i < 3; ++i) lab.acquire(host);
  ASSERT_TRUE(TableLab::eventually([&] { return lab.commands().calls().size() == 1; }));
  std::this_thread::sleep_for(50ms);
  lab.commands().open_gate();
  ASSERT_TRUE(TableLab::eventually([&] { return lab.result_count() == 3; }));
  // The three requesters shared one command, and each gets its error text, not just the one that
  // started it.
  EXPECT_EQ(lab.errors(), std::vector<std::string>(3, "command failed (exit 2): ip route replace 198.51.100.10/32"));
  // No entry is left: the next requester installs anew, and succeeds.
  lab.commands().fail_installs(false);
  // The three failed results are still stored, so success makes the count 4 and back() is the new
  // one.
  lab.acquire(host);
  ASSERT_TRUE(TableLab::eventually([&] { return lab.result_count() == 4; }));
  EXPECT_EQ(lab.errors().back(), "");
  EXPECT_EQ(lab.commands().calls(), (std::vector<std::string>{install_host, install_host}));
}

TEST(HostRouteLeaseTable, TheRouteGoesAfterTheLingerAndALeaseInsideItKeepsIt) {
  TableLab lab(300ms);
  lab.acquire(host);
  ASSERT_TRUE(TableLab::eventually([&] { return lab.result_count() == 1; }));
  lab.drop_leases();
  std::this_thread::sleep_for(100ms);
  lab.acquire(host);  // inside the linger
  ASSERT_TRUE(TableLab::eventually([&] { return lab.result_count() == 1; }));
  // Longer than the 300 ms linger: had the second lease not cancelled the pending removal, a
  // delete would have been recorded by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(lab.commands().calls(), std::vector<std::string>{install_host}) << "held: neither removed nor reinstalled";
  lab.drop_leases();
  ASSERT_TRUE(TableLab::eventually([&] { return lab.commands().calls().size() == 2; }));
  EXPECT_EQ(lab.commands().calls(), (std::vector<std::string>{install_host, remove_host}));
}

// A table without a release linger (direct TCP's) removes a plain lease's
// route at once, but keeps one acquired with a linger until its deadline.
TEST(HostRouteLeaseTable, AnAcquisitionLingerOutlivesTheRelease) {
  TableLab lab(0s);
  lab.acquire(host);
  ASSERT_TRUE(TableLab::eventually([&] { return lab.result_count() == 1; }));
  lab.drop_leases();
  ASSERT_TRUE(TableLab::eventually([&] { return lab.commands().calls().size() == 2; }));

  // Taken before the request, so the deadline cannot lie earlier than this time plus 400 ms, and
  // the lower bound checked below holds however slowly the threads run.
  const auto acquired = std::chrono::steady_clock::now();
  lab.acquire(host, 400ms);
  ASSERT_TRUE(TableLab::eventually([&] { return lab.result_count() == 1; }));
  lab.drop_leases();
  std::this_thread::sleep_for(100ms);
  // The three are replace, delete and the second replace; the fourth, awaited next, is the delete
  // that the deadline held back.
  EXPECT_EQ(lab.commands().calls().size(), 3u) << "released, but its deadline lies ahead";
  ASSERT_TRUE(TableLab::eventually([&] { return lab.commands().calls().size() == 4; }));
  EXPECT_GE(std::chrono::steady_clock::now() - acquired, 400ms);
  EXPECT_EQ(lab.commands().calls(), (std::vector<std::string>{install_host, remove_host, install_host, remove_host}));
}

// take_routes hands the installed routes to its callback and runs no delete command itself, so the
// install stays the one recorded call.
TEST(HostRouteLeaseTable, TeardownTakesTheInstalledRoutes) {
  TableLab lab;
  lab.acquire(host);
  ASSERT_TRUE(TableLab::eventually([&] { return lab.result_count() == 1; }));
  std::mutex mutex;
  // Empty until the callback has run, which tells a callback that has not come yet from one that
  // brought no routes.
  std::optional<std::vector<vrax::platform::GatewayRoute>> taken;
  lab.table().take_routes([&](std::vector<vrax::platform::GatewayRoute> routes) {
    std::lock_guard lock(mutex);
    taken = std::move(routes);
  });
  ASSERT_TRUE(TableLab::eventually([&] {
    std::lock_guard lock(mutex);
    return taken.has_value();
  }));
  EXPECT_EQ(*taken, (std::vector<vrax::platform::GatewayRoute>{{host, 32, gateway}}));
  // A lease released after the teardown removes nothing more.
  lab.drop_leases();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lab.commands().calls(), std::vector<std::string>{install_host});
}

}  // namespace
