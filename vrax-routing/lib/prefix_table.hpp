// PrefixTable: a longest-prefix match table over fixed-width addresses (4
// bytes for IPv4, 16 for IPv6), as a binary trie with nodes in one vector.
// Lookups walk at most 32 or 128 nodes and allocate nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vrax::routing {

template <std::size_t Bytes, class T>
class PrefixTable {
 public:
  using key_type = std::array<std::uint8_t, Bytes>;
  static constexpr unsigned max_prefix_len = Bytes * 8;

  PrefixTable() : nodes_(1) {}

  // entry returns the value stored for network/len, default-constructing it
  // the first time. Bits past `len` are ignored. The caller keeps len within
  // max_prefix_len.
  T& entry(const key_type& network, unsigned len) {
    std::uint32_t node = 0;
    for (unsigned bit = 0; bit < len; ++bit) {
      const auto b = bit_at(network, bit);
      if (nodes_[node].child[b] == none) {
        nodes_[node].child[b] = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(Node{});
      }
      node = nodes_[node].child[b];
    }
    if (nodes_[node].value == none) {
      nodes_[node].value = static_cast<std::uint32_t>(values_.size());
      values_.emplace_back();
    }
    return values_[nodes_[node].value];
  }

  // longest_match returns the value of the most specific stored network that
  // contains `address`, or null.
  const T* longest_match(const key_type& address) const {
    std::uint32_t node = 0;
    std::uint32_t best = nodes_[0].value;
    for (unsigned bit = 0; bit < max_prefix_len; ++bit) {
      node = nodes_[node].child[bit_at(address, bit)];
      if (node == none) break;
      if (nodes_[node].value != none) best = nodes_[node].value;
    }
    return best == none ? nullptr : &values_[best];
  }

  std::size_t size() const { return values_.size(); }

 private:
  static constexpr std::uint32_t none = 0xffffffffu;
  struct Node {
    std::uint32_t child[2] = {none, none};
    std::uint32_t value = none;
  };

  static unsigned bit_at(const key_type& key, unsigned bit) { return (key[bit / 8] >> (7 - bit % 8)) & 1u; }

  std::vector<Node> nodes_;
  std::vector<T> values_;
};

}  // namespace vrax::routing
