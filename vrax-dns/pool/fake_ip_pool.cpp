#include "vrax-dns/pool/fake_ip_pool.hpp"

#include <algorithm>

namespace vrax::dns {
namespace {

constexpr std::size_t slot_count = std::size_t{fake_ip_host_mask} + 1;  // the whole range

Ipv4 to_ipv4(std::uint32_t v) {
  return Ipv4{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
}

std::string ascii_lower(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::uint32_t effective_fake_ip_capacity(std::uint64_t configured) {
  if (configured == 0 || configured > fake_ip_range_size) return static_cast<std::uint32_t>(fake_ip_range_size);
  return static_cast<std::uint32_t>(configured);
}

FakeIpPool::FakeIpPool(std::uint64_t capacity) : capacity_(effective_fake_ip_capacity(capacity)) {}

Ipv4 FakeIpPool::fake_ip_for(std::string_view name) {
  std::string lowered = ascii_lower(name);
  std::lock_guard lock(mutex_);
  if (auto found = by_name_.find(lowered); found != by_name_.end()) return to_ipv4(found->second);
  if (names_.empty()) names_.resize(slot_count);

  if (order_.size() >= capacity_) {
    auto& evicted = names_[slot_of(order_.front())];
    by_name_.erase(evicted);
    evicted = std::string();
    order_.pop_front();
  }
  const std::uint32_t address = next_;
  next_ = address == fake_ip_last ? fake_ip_first : address + 1;

  // With the capacity capped at the range size the slot is free by now;
  // should it not be, the newer name takes the address over entirely.
  auto& slot = names_[slot_of(address)];
  if (!slot.empty()) by_name_.erase(slot);
  slot = std::move(lowered);
  by_name_.emplace(std::string_view(slot), address);
  order_.push_back(address);
  return to_ipv4(address);
}

std::optional<std::string> FakeIpPool::name_for_fake_ip(const Ipv4& address) const {
  if (!is_fake_ip(address)) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (names_.empty()) return std::nullopt;
  const auto& name = names_[slot_of(ipv4_value(address))];
  if (name.empty()) return std::nullopt;
  return name;
}

std::size_t FakeIpPool::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace vrax::dns
