// What every UDP flow task of TUN mode shares: the relay services of the
// captured connections (configuration, router, fake IPs, attribution, the
// physical route and its host-route leases), the ways out, the device's
// outbound queue and the two logs. Built once when the packet path starts.
#pragma once

#include <memory>

#include "bin/vrax-client/tun/flows/game_policy_writer.hpp"
#include "bin/vrax-client/tun/flows/udp_drop_log.hpp"
#include "bin/vrax-client/tun/tcp_relay.hpp"
#include "vrax-routing/game/game_settings.hpp"
#include "vrax-tun/proxy/outbound_packet_queue.hpp"

namespace vrax::client::tun {

struct UdpFlowContext {
  std::shared_ptr<const TunRelayServices> services;
  // tunnels (streams to the upstreams), health (for route decisions) and
  // direct_names (names of direct targets, through the physical gateway).
  TcpRelayEgress egress;
  game::GameSettings game;  // from services->config, computed once
  std::shared_ptr<vrax::tun::OutboundPacketQueue> outbound;
  std::shared_ptr<UdpDropLog> drop_log;
  std::shared_ptr<GamePolicyWriter> game_log;
};

}  // namespace vrax::client::tun
