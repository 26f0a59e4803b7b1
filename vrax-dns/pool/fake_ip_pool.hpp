// FakeIpPool: synthetic addresses for names, so that a later connection to
// such an address can be opened by the name through the tunnel.
//
// Addresses run from 198.18.0.2 to 198.19.255.254 and wrap around; when the
// pool holds `capacity` names the oldest allocation is evicted. A mapping
// only disappears that way: there is no expiry by time.
//
// Thread-safety: every member may be called from any thread; one mutex is
// held for one allocation or one lookup, never for a scan.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vrax-core/fake_ip_range.hpp"
#include "vrax-core/target_address.hpp"
#include "vrax-routing/lib/route_query.hpp"

namespace vrax::dns {

// The addresses handed out: the range less its first two and its last
// address. Reverse lookups check the whole range (is_fake_ip).
inline constexpr std::uint32_t fake_ip_first = fake_ip_network + 2;                     // 198.18.0.2
inline constexpr std::uint32_t fake_ip_last = fake_ip_network + fake_ip_host_mask - 1;  // 198.19.255.254
inline constexpr std::uint64_t fake_ip_range_size = fake_ip_last - fake_ip_first + 1;   // 131,069

// effective_fake_ip_capacity: a capacity above the range (or 0, no limit)
// becomes the range size, so that an address is never handed out while its
// previous name still holds it.
std::uint32_t effective_fake_ip_capacity(std::uint64_t configured);

class FakeIpPool final : public routing::FakeIpLookup {
 public:
  explicit FakeIpPool(std::uint64_t capacity);

  // fake_ip_for returns the name's address, allocating one for a new name.
  // The name is compared ignoring ASCII case.
  Ipv4 fake_ip_for(std::string_view name);
  std::optional<std::string> name_for_fake_ip(const Ipv4& address) const override;

  std::uint32_t capacity() const { return capacity_; }
  std::size_t size() const;

 private:
  static std::uint32_t slot_of(std::uint32_t address) { return address - fake_ip_network; }

  const std::uint32_t capacity_;
  mutable std::mutex mutex_;
  // The name of each address of the /15, indexed from 198.18.0.0; empty when
  // unmapped. Allocated with the first name, and never moved afterwards, so
  // that by_name_ can key on views of these strings.
  std::vector<std::string> names_;
  std::unordered_map<std::string_view, std::uint32_t> by_name_;
  std::deque<std::uint32_t> order_;  // allocation order, oldest first
  std::uint32_t next_ = fake_ip_first;
};

}  // namespace vrax::dns
