/*
 * Checks how a local socket address is turned into a process name and pid, and how long each
 * result is kept. A fake stands in for the system's socket tables and counts its reads, so a test
 * can tell a cached answer from a fresh one. The fixture also supplies the clock: tests change the
 * fake's data, move the time forward and look up again. Expiry is tested on both sides of the
 * limit, 1 ms before it and exactly on it.
 */
#include "vrax-routing/attribution/process_attribution.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "tests/vrax-routing/attribution/print_identity.hpp"

namespace {

using namespace vrax;
using namespace vrax::routing;
using namespace std::chrono_literals;
using platform::AddressFamily;
using platform::SocketOwnerRow;

SocketAddress address(const char* text) { return parse_socket_address(text).value(); }

// Only the local address and the owner number differ between rows; the other two fields stay empty
// and zero.
SocketOwnerRow row(const char* local, std::uint64_t owner) { return SocketOwnerRow{address(local), {}, 0, owner}; }

// FakeOwners: the tables, the owner → pid map and the process names a test
// sets, counting how often each is read.
class FakeOwners final : public platform::SocketOwners {
 public:
  platform::SocketTables v4, v6;
  bool unreadable = false;
  // Owner numbers lead to pids here, and pids to names below. Leaving out an entry in either map
  // plays a socket or process that has gone away.
  std::map<std::uint64_t, std::uint32_t> pids;
  std::map<std::uint32_t, std::string> names;
  int table_reads = 0;
  int name_reads = 0;

  std::expected<platform::SocketTables, IoError> read_tables(AddressFamily family) override {
    // Counted before the failure check, so a failed read shows up in the count too.
    ++table_reads;
    if (unreadable) return std::unexpected(io_error(std::make_error_code(std::errc::permission_denied)));
    return family == AddressFamily::Ipv4 ? v4 : v6;
  }
  std::optional<std::uint32_t> owner_pid(std::uint64_t owner) override {
    const auto it = pids.find(owner);
    if (it == pids.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> process_name(std::uint32_t pid) override {
    ++name_reads;
    const auto it = names.find(pid);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
};

class Attribution : public ::testing::Test {
 protected:
  std::shared_ptr<FakeOwners> owners = std::make_shared<FakeOwners>();
  ProcessAttribution::Clock::time_point now{};
  // The lambda reads `now` at each call, so adding to `now` in a test moves the time for the
  // object under test. `owners` has to be declared above this member, because members are
  // initialized in declaration order.
  ProcessAttribution attribution{owners, [this] { return now; }};
};

TEST(ProcessAttributionLookup, MatchesExactlyTcpFirst) {
  struct Case {
    const char* name;
    const char* local;
    std::optional<ProcessIdentity> expected;
  };
  // Owner 7 has a row but no pid, so port 9000 yields no identity at all. Owner 6 has pid 600 but
  // no name, so port 8000 still yields an identity, with an empty name. Port 5000 is in both IPv4
  // tables, and owner 1 from TCP beats owner 3 from UDP; its name "Game.EXE" comes back in lower
  // case.
  const Case cases[] = {
      {"TCP row wins over a UDP row of the same address", "10.0.0.5:5000", ProcessIdentity{"game.exe", 100}},
      {"UDP row", "10.0.0.5:7000", ProcessIdentity{"voice", 400}},
      {"wildcard-bound socket does not match a specific address", "10.0.0.5:6000", std::nullopt},
      {"other address, same port", "10.0.0.6:7000", std::nullopt},
      {"other port", "10.0.0.5:7001", std::nullopt},
      {"IPv6 table", "[fd00::5]:5000", ProcessIdentity{"six", 500}},
      {"IPv4-mapped address is not the IPv4 one", "[::ffff:10.0.0.5]:5000", std::nullopt},
      {"process gone before its name was read", "10.0.0.5:8000", ProcessIdentity{"", 600}},
      {"socket closed after the tables were read", "10.0.0.5:9000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh objects for each case, so no cached result from one case can answer the next.
    auto owners = std::make_shared<FakeOwners>();
    owners->v4.tcp = {row("0.0.0.0:6000", 2), row("10.0.0.5:5000", 1), row("10.0.0.5:8000", 6),
                      row("10.0.0.5:9000", 7)};
    owners->v4.udp = {row("10.0.0.5:5000", 3), row("10.0.0.5:7000", 4)};
    owners->v6.tcp = {row("[fd00::5]:5000", 5)};
    owners->pids = {{1, 100}, {2, 200}, {3, 300}, {4, 400}, {5, 500}, {6, 600}};
    owners->names = {{100, "Game.EXE"}, {200, "wild"}, {300, "udp-owner"}, {400, "voice"}, {500, "six"}};
    ProcessAttribution attribution(owners);
    EXPECT_EQ(attribution.attribute(address(c.local)), c.expected);
  }
}

TEST_F(Attribution, NoMatchIsCachedForOneSecond) {
  const auto local = address("10.0.0.5:5000");
  EXPECT_EQ(attribution.attribute(local), std::nullopt);
  // The owner appears only after the miss, so the empty answer at 999 ms can come only from the
  // cache. At exactly 1000 ms the miss has expired and the tables are read a second time.
  owners->v4.tcp = {row("10.0.0.5:5000", 1)};
  owners->pids = {{1, 100}};
  owners->names = {{100, "late"}};
  now += 999ms;
  EXPECT_EQ(attribution.attribute(local), std::nullopt);
  EXPECT_EQ(owners->table_reads, 1);
  now += 1ms;
  EXPECT_EQ(attribution.attribute(local), (ProcessIdentity{"late", 100}));
  EXPECT_EQ(owners->table_reads, 2);
}

TEST_F(Attribution, UnreadableTablesAreTriedAgainAfterOneSecond) {
  owners->unreadable = true;
  const auto local = address("10.0.0.5:5000");
  EXPECT_EQ(attribution.attribute(local), std::nullopt);
  // A failed read is remembered like a miss: the lookup at 500 ms does not touch the tables, the
  // one at 1000 ms does.
  now += 500ms;
  EXPECT_EQ(attribution.attribute(local), std::nullopt);
  EXPECT_EQ(owners->table_reads, 1);
  now += 500ms;
  EXPECT_EQ(attribution.attribute(local), std::nullopt);
  EXPECT_EQ(owners->table_reads, 2);
}

// The same address and port used by TCP, then by UDP of another process:
// the TCP owner stays for 8 seconds.
TEST_F(Attribution, FoundOwnerIsCachedForEightSeconds) {
  const auto local = address("10.0.0.5:5000");
  owners->v4.tcp = {row("10.0.0.5:5000", 1)};
  owners->pids = {{1, 100}, {2, 200}};
  owners->names = {{100, "browser"}, {200, "game"}};
  EXPECT_EQ(attribution.attribute(local), (ProcessIdentity{"browser", 100}));
  // The TCP row goes away and a UDP row of another owner takes its address. Until 7.999 s the
  // cached owner hides this; at 8 s the new read finds pid 200.
  owners->v4.tcp.clear();
  owners->v4.udp = {row("10.0.0.5:5000", 2)};
  now += 8s - 1ms;
  EXPECT_EQ(attribution.attribute(local), (ProcessIdentity{"browser", 100}));
  EXPECT_EQ(owners->table_reads, 1);
  now += 1ms;
  EXPECT_EQ(attribution.attribute(local), (ProcessIdentity{"game", 200}));
  EXPECT_EQ(owners->table_reads, 2);
}

TEST_F(Attribution, ProcessNameIsCachedForFiveSeconds) {
  // Three ports of one process: each lookup uses a new address, so it cannot be answered by the
  // cached owner of an earlier one and has to ask for the name of pid 100.
  owners->v4.tcp = {row("10.0.0.5:1", 1), row("10.0.0.5:2", 2), row("10.0.0.5:3", 3)};
  owners->pids = {{1, 100}, {2, 100}, {3, 100}};
  owners->names = {{100, "First"}};
  EXPECT_EQ(attribution.attribute(address("10.0.0.5:1")), (ProcessIdentity{"first", 100}));
  // The rename stays unseen at 4.999 s, with one name read so far, and shows at 5 s with the
  // second read.
  owners->names = {{100, "Second"}};
  now += 5s - 1ms;
  EXPECT_EQ(attribution.attribute(address("10.0.0.5:2")), (ProcessIdentity{"first", 100}));
  EXPECT_EQ(owners->name_reads, 1);
  now += 1ms;
  EXPECT_EQ(attribution.attribute(address("10.0.0.5:3")), (ProcessIdentity{"second", 100}));
  EXPECT_EQ(owners->name_reads, 2);
}

}  // namespace
