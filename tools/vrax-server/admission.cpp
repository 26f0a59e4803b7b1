#include "admission.hpp"

#include <utility>

#include "target_policy.hpp"

namespace vrax::server {

Admission::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), source_(other.source_) {}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    source_ = other.source_;
  }
  return *this;
}

void Admission::Ticket::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->leave(source_);
}

asio::ip::address Admission::source_key(const asio::ip::address& a) {
  const auto address = unmapped(a);
  if (address.is_v4()) return address;
  auto bytes = address.to_v6().to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes);
}

std::optional<Admission::Ticket> Admission::admit(const asio::ip::address& source) {
  const auto key = source_key(source);
  std::lock_guard lock(mutex_);
  if (pending_ >= limits_.total) return std::nullopt;
  auto& count = per_source_[key];
  if (count >= limits_.per_source) {
    if (count == 0) per_source_.erase(key);
    return std::nullopt;
  }
  ++count;
  ++pending_;
  return Ticket(this, key);
}

std::size_t Admission::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void Admission::leave(const asio::ip::address& key) {
  std::lock_guard lock(mutex_);
  --pending_;
  if (auto it = per_source_.find(key); it != per_source_.end() && --it->second == 0) per_source_.erase(it);
}

}  // namespace vrax::server
