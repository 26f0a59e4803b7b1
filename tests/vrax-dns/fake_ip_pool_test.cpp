#include "vrax-dns/pool/fake_ip_pool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vrax-core/socket_address.hpp"

namespace vrax::dns {
namespace {

Ipv4 ip(std::string_view text) { return *parse_ipv4(text); }

TEST(FakeIpPool, HandsOutAddressesInOrderFromTheStartOfTheRange) {
  FakeIpPool pool(65536);
  EXPECT_EQ(pool.fake_ip_for("a.example"), ip("198.18.0.2"));
  EXPECT_EQ(pool.fake_ip_for("b.example"), ip("198.18.0.3"));
  EXPECT_EQ(pool.name_for_fake_ip(ip("198.18.0.3")), "b.example");
  EXPECT_EQ(pool.name_for_fake_ip(ip("198.18.0.4")), std::nullopt);
}

TEST(FakeIpPool, SameNameInAnotherCaseGetsTheSameAddress) {
  FakeIpPool pool(65536);
  const auto first = pool.fake_ip_for("Video.Example.COM");
  EXPECT_EQ(pool.fake_ip_for("video.example.com"), first);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.name_for_fake_ip(first), "video.example.com");
}

// With room for two, a gets .2 and b gets .3. Then c evicts a and takes .4, and a, now a new name,
// evicts b and takes .5. Freed addresses are not reused at once, so the sequence moves on.
TEST(FakeIpPool, FullPoolEvictsTheOldestAllocationNotTheLeastUsed) {
  FakeIpPool pool(2);
  const auto a = pool.fake_ip_for("a");
  pool.fake_ip_for("b");
  pool.fake_ip_for("a");  // a use, not an allocation: a stays the oldest
  const auto c = pool.fake_ip_for("c");
  EXPECT_EQ(pool.name_for_fake_ip(a), std::nullopt);
  EXPECT_EQ(pool.name_for_fake_ip(c), "c");
  EXPECT_EQ(pool.size(), 2u);
  const auto a_again = pool.fake_ip_for("a");
  EXPECT_NE(a_again, a);
  EXPECT_EQ(pool.name_for_fake_ip(a_again), "a");
  EXPECT_EQ(pool.name_for_fake_ip(ip("198.18.0.3")), std::nullopt);  // b went with it
}

TEST(FakeIpPool, CapacityIsLimitedToTheRange) {
  EXPECT_EQ(effective_fake_ip_capacity(2), 2u);
  EXPECT_EQ(effective_fake_ip_capacity(131069), 131069u);
  EXPECT_EQ(effective_fake_ip_capacity(131070), 131069u);
  EXPECT_EQ(effective_fake_ip_capacity(std::uint64_t{1} << 40), 131069u);
  EXPECT_EQ(effective_fake_ip_capacity(0), 131069u);
}

// Over a whole cycle of the range the addresses wrap after 198.19.255.254
// and skip the three reserved ones; with the capacity at the range size the
// first name's address is handed out again only after the name was evicted.
TEST(FakeIpPool, WrapsAroundAfterTheLastAddressWithoutStaleNames) {
  // 1 << 20 is above the range size and so is cut to it. The pool then fills exactly when the last
  // address is handed out.
  FakeIpPool pool(1u << 20);
  Ipv4 last{};
  for (std::uint64_t i = 0; i < fake_ip_range_size; ++i) last = pool.fake_ip_for("n" + std::to_string(i));
  EXPECT_EQ(last, ip("198.19.255.254"));
  EXPECT_EQ(pool.name_for_fake_ip(ip("198.18.0.2")), "n0");

  // The pool is full, so this evicts n0, the oldest, whose address is also the next in sequence.
  EXPECT_EQ(pool.fake_ip_for("wrapped"), ip("198.18.0.2"));
  EXPECT_EQ(pool.name_for_fake_ip(ip("198.18.0.2")), "wrapped");
  // Coming back as a new name, n0 evicts n1 and takes over its address, .3.
  EXPECT_EQ(pool.fake_ip_for("n0"), ip("198.18.0.3"));  // n0 was evicted, not kept stale
  EXPECT_EQ(pool.size(), fake_ip_range_size);
  for (auto reserved : {"198.18.0.0", "198.18.0.1", "198.19.255.255"}) {
    EXPECT_EQ(pool.name_for_fake_ip(ip(reserved)), std::nullopt) << reserved;
  }
}

TEST(FakeIpPool, ReverseLookupOutsideTheRangeFindsNothing) {
  FakeIpPool pool(16);
  pool.fake_ip_for("a");
  for (auto outside : {"198.17.0.2", "198.20.0.2", "10.0.0.1", "0.0.0.0"}) {
    EXPECT_EQ(pool.name_for_fake_ip(ip(outside)), std::nullopt) << outside;
  }
  FakeIpPool empty(16);
  EXPECT_EQ(empty.name_for_fake_ip(ip("198.18.0.2")), std::nullopt);
}

// Four threads race for the same 2000 names. A name allocated twice would push the size above
// 2000, and the capacity is large enough that no eviction can hide it.
TEST(FakeIpPool, ConcurrentAllocationsGiveEachNameOneAddress) {
  FakeIpPool pool(65536);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 2000; ++i) pool.fake_ip_for("host" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    const auto name = "host" + std::to_string(i);
    EXPECT_EQ(pool.name_for_fake_ip(pool.fake_ip_for(name)), name);
  }
}

}  // namespace
}  // namespace vrax::dns
