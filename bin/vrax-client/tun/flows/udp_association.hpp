// A UDP flow carried over a UDP association on a tunnel stream: the stream
// is opened with a UdpAssociate request, the server's UdpAssocReady gives the
// association id, and then every datagram of the flow is one Datagram record
// each way until the flow falls idle or the stream closes.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "bin/vrax-client/tun/flows/flow_queue.hpp"
#include "bin/vrax-client/tun/flows/udp_flow_context.hpp"
#include "vrax-core/target_address.hpp"
#include "vrax-tun/proxy/udp_ingress_queue.hpp"

namespace vrax::client::tun {

inline constexpr std::chrono::seconds assoc_ready_timeout{10};
inline constexpr std::chrono::seconds udp_flow_idle_timeout{180};
inline constexpr std::chrono::seconds udp_realtime_over_tunnel_idle_timeout{240};

struct AssociationPlan {
  std::string upstream;  // the upstream the flow stays on
  TargetAddress target;  // the flow's target: a fake IP already turned into its name
  std::uint16_t port = 0;
  // dedicated: a realtime flow gets a stream on a connection of its own and
  // never falls back to the shared pool.
  bool dedicated = false;
  std::chrono::steady_clock::duration idle_timeout = udp_flow_idle_timeout;
  std::chrono::steady_clock::duration ready_timeout = assoc_ready_timeout;  // only tests shorten it
};

// run_udp_association opens the association, sends `first` and then the
// flow's queued datagrams, and writes every Datagram record from the stream
// back to the application as a reply from first.flow.dst (see submit_reply).
// It writes its own failure line ("tun-udp: dedicated stream failed …",
// "tun-udp: timed out waiting for UdpAssocReady …", …) and returns when the
// flow has ended: idle, the stream closed, the queue closed or a failure.
// The stream is released at the end; no AssocClose is sent.
asio::awaitable<void> run_udp_association(AssociationPlan plan, vrax::tun::IngressDatagram first, FlowQueue& queue,
                                          const UdpFlowContext& context);

}  // namespace vrax::client::tun
