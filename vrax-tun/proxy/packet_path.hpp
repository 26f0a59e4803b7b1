// The packet path of TUN mode: the device's receive and send threads, the
// two bounded packet queues between them and the event loop, and the ingress
// task that validates and dispatches every packet (TCP to the user-space
// endpoint, UDP to the demultiplexer).
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/tun_device.hpp"
#include "vrax-tun/proxy/captured_tcp_stream.hpp"
#include "vrax-tun/proxy/outbound_packet_queue.hpp"
#include "vrax-tun/proxy/udp_ingress_queue.hpp"

namespace vrax::tun {

struct PacketPathSettings {
  std::size_t mtu = 1420;  // already with 0 read as 1420
};

// Called on the event loop for every connection the endpoint accepted; it
// starts the connection's relay.
using TcpAcceptHandler = std::function<void(std::shared_ptr<CapturedTcpStream>)>;

// Called once, on the event loop, when the path starts: it hands the UDP
// ingress queue to the flow manager, which writes its replies into the
// outbound queue. Empty: every datagram is drained and counted as dropped.
using UdpFlowHandler =
    std::function<void(std::shared_ptr<UdpIngressQueue> ingress, std::shared_ptr<OutboundPacketQueue> outbound)>;

// start_packet_path starts the threads over `device` and the ingress task on
// `executor`. When the ingress task ends (the device closed or failed) it
// prints "tun: ingress loop terminated: {}" and then calls `on_end`, which
// tears the routes down.
void start_packet_path(asio::any_io_executor executor, std::shared_ptr<platform::TunDevice> device,
                       PacketPathSettings settings, TcpAcceptHandler on_accept, UdpFlowHandler on_udp,
                       std::function<void()> on_end);

}  // namespace vrax::tun
