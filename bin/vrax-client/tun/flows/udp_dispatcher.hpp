// The dispatcher of TUN mode's UDP flows: one task that owns the table from
// dispatch key to flow queue, starts a flow task for every new key and hands
// each datagram to its flow without ever waiting on one.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "bin/vrax-client/tun/flows/flow_queue.hpp"
#include "bin/vrax-client/tun/flows/udp_drop_log.hpp"
#include "vrax-tun/proxy/udp_ingress_queue.hpp"

namespace vrax::client::tun {

inline constexpr std::chrono::seconds p2p_expiry_interval{15};
// max_dispatched_flows bounds the table: a stream of datagrams to ever new
// ports would otherwise hold a queue per key until its flow ends.
inline constexpr std::size_t max_dispatched_flows = 16384;

// P2pClassifier: the game P2P dispatcher's view of a datagram. A datagram it
// classifies as peer-to-peer game traffic is keyed by its source only, so
// that every peer of one application socket shares one flow.
class P2pClassifier {
 public:
  virtual ~P2pClassifier() = default;
  virtual bool is_p2p(const vrax::tun::IngressDatagram& datagram) = 0;
  // expire removes the records that ran out by `now`.
  virtual void expire(std::chrono::steady_clock::time_point now) = 0;
};

// NoP2pClassifier classifies nothing: every flow is keyed by both ends.
class NoP2pClassifier final : public P2pClassifier {
 public:
  bool is_p2p(const vrax::tun::IngressDatagram&) override { return false; }
  void expire(std::chrono::steady_clock::time_point) override {}
};

// UdpFlowStarter starts the task of a new flow with its first datagram (not
// queued) and its queue; `game_p2p` is the classifier's verdict.
using UdpFlowStarter =
    std::function<void(vrax::tun::IngressDatagram first, std::shared_ptr<FlowQueue> queue, bool game_p2p)>;

struct UdpDispatcherLimits {
  // How often the classifier's records expire and the entries of ended flows
  // leave the table.
  std::chrono::steady_clock::duration housekeeping = p2p_expiry_interval;
  // A datagram for a new key while this many flows are in the table is
  // dropped and counted in Counter::TunUdpIngressDropped.
  std::size_t max_flows = max_dispatched_flows;
};

// run_udp_dispatcher takes datagrams until the ingress queue closes, then
// closes every flow queue. Run it on a strand: it starts a timer task beside
// itself over the same table.
asio::awaitable<void> run_udp_dispatcher(std::shared_ptr<vrax::tun::UdpIngressQueue> ingress, UdpFlowStarter start,
                                         std::shared_ptr<UdpDropLog> drop_log, std::shared_ptr<P2pClassifier> p2p,
                                         UdpDispatcherLimits limits = {});

}  // namespace vrax::client::tun
