// DeviceThreads: the two operating-system threads that move packets between
// the TUN device's blocking calls and the packet queues. "vrax-wintun-rx"
// reads packets into the inbound queue and closes it when the device ends;
// "vrax-wintun-tx" writes what the outbound queue holds until it closes.
#pragma once

#include <memory>
#include <thread>

#include "platform/tun_device.hpp"
#include "vrax-tun/proxy/inbound_packet_queue.hpp"
#include "vrax-tun/proxy/outbound_packet_queue.hpp"

namespace vrax::tun {

class DeviceThreads {
 public:
  // The constructor starts both threads; it throws std::system_error when
  // the system cannot start a thread.
  DeviceThreads(std::shared_ptr<platform::TunDevice> device, std::shared_ptr<InboundPacketQueue> inbound,
                std::shared_ptr<OutboundPacketQueue> outbound);
  ~DeviceThreads() { stop(); }
  DeviceThreads(const DeviceThreads&) = delete;
  DeviceThreads& operator=(const DeviceThreads&) = delete;

  // stop shuts the device down, closes the outbound queue and joins both
  // threads. Neither can be blocked then (the receive thread wakes from the
  // device's shutdown, the send thread from the closed queue), so the join
  // is short. Later calls do nothing.
  void stop();

 private:
  std::shared_ptr<platform::TunDevice> device_;
  std::shared_ptr<InboundPacketQueue> inbound_;
  std::shared_ptr<OutboundPacketQueue> outbound_;
  std::thread receive_;
  std::thread send_;
};

}  // namespace vrax::tun
