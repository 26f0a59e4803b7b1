/*
 * Wraps the device, settings and end callback in one shared ingress object and starts it with the
 * two traffic handlers.
 */
#include "vrax-tun/proxy/packet_path.hpp"

#include <utility>

#include "vrax-tun/proxy/ingress.hpp"

namespace vrax::tun {

void start_packet_path(asio::any_io_executor executor, std::shared_ptr<platform::TunDevice> device,
                       PacketPathSettings settings, TcpAcceptHandler on_accept, UdpFlowHandler on_udp,
                       std::function<void()> on_end) {
  auto ingress = std::make_shared<detail::Ingress>(std::move(executor), std::move(device), settings, std::move(on_end));
  // The local reference ends on return, so whatever start() sets running has to hold its own.
  ingress->start(std::move(on_accept), std::move(on_udp));
}

}  // namespace vrax::tun
