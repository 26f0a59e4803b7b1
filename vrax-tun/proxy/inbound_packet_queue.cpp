#include "vrax-tun/proxy/inbound_packet_queue.hpp"

#include <utility>

namespace vrax::tun {

void InboundPacketQueue::set_notifier(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

bool InboundPacketQueue::try_push(SharedPacket packet) {
  std::lock_guard lock(mutex_);
  if (closed_ || packets_.size() >= capacity_) return false;
  packets_.push_back(std::move(packet));
  // The consumer looks at the queue before it sleeps, so only the first
  // packet after it found the queue empty needs to wake it.
  if (packets_.size() == 1 && notify_) notify_();
  return true;
}

void InboundPacketQueue::close(platform::TunIoError reason) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = reason;
  if (notify_) notify_();
}

std::expected<std::optional<SharedPacket>, platform::TunIoError> InboundPacketQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (packets_.empty()) {
    if (closed_) return std::unexpected(*closed_);
    return std::optional<SharedPacket>{};
  }
  auto packet = std::move(packets_.front());
  packets_.pop_front();
  return std::optional<SharedPacket>{std::move(packet)};
}

std::size_t InboundPacketQueue::size() const {
  std::lock_guard lock(mutex_);
  return packets_.size();
}

}  // namespace vrax::tun
