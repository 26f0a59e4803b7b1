/*
 * Checks the longest-prefix lookup of PrefixTable against a plain scan over the same random
 * networks, for 4-byte and 16-byte keys. A second test shows that networks differing only in their
 * host bits share one entry. Seeds are fixed, so runs can be repeated.
 */
#include "vrax-routing/lib/prefix_table.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vrax-routing/lib/cidr.hpp"

namespace vrax::routing {
namespace {

// Compares the trie with the obvious answer: of all stored networks that
// contain the address, the one with the longest prefix. Few distinct leading
// bits make nested networks common.
template <std::size_t Bytes>
void check_against_brute_force(unsigned seed) {
  std::mt19937 rng(seed);
  using Key = std::array<std::uint8_t, Bytes>;
  auto random_key = [&] {
    Key k{};
    // Each byte is zero at least three times in four, and the first byte below is 0x00, 0x40 or
    // 0x80. Keys therefore share long runs of leading bits.
    for (auto& b : k) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 0);
    k[0] = static_cast<std::uint8_t>(rng() % 3 * 0x40);
    return k;
  };
  auto to_ip = [](const Key& k) {
    if constexpr (Bytes == 4) return IpAddress{Ipv4{k}};
    else return IpAddress{Ipv6{k}};
  };

  PrefixTable<Bytes, int> table;
  std::vector<Network> stored;
  for (int i = 0; i < 200; ++i) {
    // The extra 1 includes the full length, so lengths run from 0, which covers every address, to
    // 32 or 128, which is a single address.
    const auto len = static_cast<unsigned>(rng() % (Bytes * 8 + 1));
    const auto text = to_ip(random_key()).to_string() + "/" + std::to_string(len);
    const auto net = *parse_cidr(text);
    const auto& octets = [&]() -> const Key& {
      if constexpr (Bytes == 4) return net.address.v4().octets;
      else return net.address.v6().octets;
    }();
    // entry returns a reference to the slot of that network, so storing an equal network again
    // replaces the earlier index.
    table.entry(octets, len) = static_cast<int>(stored.size());
    stored.push_back(net);
  }
  for (int q = 0; q < 2000; ++q) {
    const auto key = random_key();
    const auto ip = to_ip(key);
    // A negative value means that no stored network contains the address, for which the table must
    // return null.
    int expected = -1;
    for (std::size_t i = 0; i < stored.size(); ++i)
      if (stored[i].contains(ip) &&
          (expected < 0 || stored[i].prefix_len >= stored[static_cast<std::size_t>(expected)].prefix_len))
        expected = static_cast<int>(i);  // equal networks: the later entry overwrote it
    const int* got = table.longest_match(key);
    if (expected < 0) {
      EXPECT_EQ(got, nullptr) << ip.to_string();
    } else {
      ASSERT_NE(got, nullptr) << ip.to_string();
      // Compares the networks behind the two indexes, so the check is about which prefix won.
      EXPECT_EQ(stored[static_cast<std::size_t>(*got)], stored[static_cast<std::size_t>(expected)]) << ip.to_string();
    }
  }
}

TEST(PrefixTable, LongestMatchAgreesWithBruteForce) {
  check_against_brute_force<4>(1);
  check_against_brute_force<16>(2);
}

TEST(PrefixTable, EqualNetworksShareOneEntry) {
  PrefixTable<4, std::vector<int>> table;
  // Only the first 8 bits count, and both addresses start with 10. The second call thus reaches
  // the vector the first one made, which ends up holding 1 and 2 in that order.
  table.entry({10, 1, 2, 3}, 8).push_back(1);
  table.entry({10, 9, 9, 9}, 8).push_back(2);
  EXPECT_EQ(table.size(), 1u);
  const auto* match = table.longest_match({10, 0, 0, 1});
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(*match, (std::vector<int>{1, 2}));
  EXPECT_EQ(table.longest_match({11, 0, 0, 1}), nullptr);
}

}  // namespace
}  // namespace vrax::routing
