#include "vrax-tun/proxy/device_threads.hpp"

#include <deque>
#include <span>
#include <utility>

#include "platform/thread_name.hpp"
#include "vrax-tun/packet/ipv4_packet.hpp"
#include "vrax-tun/packet/tcp_segment.hpp"

namespace vrax::tun {

namespace {

void receive_loop(platform::TunDevice& device, InboundPacketQueue& inbound) {
  platform::set_current_thread_name("vrax-wintun-rx");
  Bytes buffer(max_packet_len);
  for (;;) {
    auto n = device.read_packet(std::as_writable_bytes(std::span(buffer)));
    if (!n) {
      inbound.close(n.error());
      return;
    }
    // The one copy on the way in: exactly the packet's length, shared from here on.
    const auto at = buffer.begin();
    inbound.try_push(std::make_shared<const Bytes>(at, at + static_cast<std::ptrdiff_t>(*n)));
  }
}

// write writes one packet. A super-segment the device refused goes again as
// the segments it would have made, so that the connection does not stall
// on a packet the device will never take.
void write(platform::TunDevice& device, const OutgoingPacket& packet) {
  const auto bytes = std::as_bytes(std::span(packet.bytes));
  if (packet.segment_size == 0) {
    // No room in the device, or the device is gone: the packet is lost, as
    // a full ring would lose it.
    [[maybe_unused]] auto written = device.write_packet(bytes);
    return;
  }
  const auto written = device.write_super_segment(bytes, packet.segment_size);
  if (written || written.error() != platform::TunIoError::Failed) return;
  if (auto segments = cut_super_segment(packet.bytes, packet.segment_size)) {
    for (const auto& segment : *segments)
      [[maybe_unused]] auto one = device.write_packet(std::as_bytes(std::span(segment)));
  }
}

void send_loop(platform::TunDevice& device, OutboundPacketQueue& outbound) {
  platform::set_current_thread_name("vrax-wintun-tx");
  std::deque<OutgoingPacket> burst;
  while (outbound.pop_all(burst) != 0) {
    for (const auto& packet : burst) write(device, packet);
    burst.clear();
  }
}

}  // namespace

DeviceThreads::DeviceThreads(std::shared_ptr<platform::TunDevice> device, std::shared_ptr<InboundPacketQueue> inbound,
                             std::shared_ptr<OutboundPacketQueue> outbound)
    : device_(std::move(device)), inbound_(std::move(inbound)), outbound_(std::move(outbound)) {
  receive_ = std::thread(receive_loop, std::ref(*device_), std::ref(*inbound_));
  try {
    send_ = std::thread(send_loop, std::ref(*device_), std::ref(*outbound_));
  } catch (...) {
    stop();
    throw;
  }
}

void DeviceThreads::stop() {
  device_->shutdown();
  outbound_->close();
  if (receive_.joinable()) receive_.join();
  if (send_.joinable()) send_.join();
}

}  // namespace vrax::tun
