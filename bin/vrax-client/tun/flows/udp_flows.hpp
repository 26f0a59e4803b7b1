// The UDP flow manager of TUN mode: the dispatcher and one task per flow
// that classifies the flow, asks the router and carries it through a UDP
// association on a tunnel stream, directly through the physical gateway, or
// nowhere.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "bin/vrax-client/tun/flows/flow_queue.hpp"
#include "bin/vrax-client/tun/flows/udp_flow_context.hpp"
#include "vrax-tun/proxy/outbound_packet_queue.hpp"
#include "vrax-tun/proxy/udp_ingress_queue.hpp"

namespace vrax::client::tun {

// start_udp_flow runs one flow as its own task on a strand of `executor`;
// the flow closes its queue when it ends.
void start_udp_flow(asio::any_io_executor executor, vrax::tun::IngressDatagram first, std::shared_ptr<FlowQueue> queue,
                    bool game_p2p, std::shared_ptr<const UdpFlowContext> context);

// start_udp_flows starts the dispatcher over `ingress`; the flows write their
// replies into context->outbound.
void start_udp_flows(asio::any_io_executor executor, std::shared_ptr<vrax::tun::UdpIngressQueue> ingress,
                     std::shared_ptr<const UdpFlowContext> context);

}  // namespace vrax::client::tun
