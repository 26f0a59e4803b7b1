// Direct UDP egress of TUN mode: a flow that the rules send direct leaves
// through the physical gateway from a socket of the client, bound to the
// physical device, under shared host-route leases; replies from the peers the
// flow sent to come back to the application as if from the address it used.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "bin/vrax-client/tun/flows/flow_queue.hpp"
#include "bin/vrax-client/tun/flows/udp_flow_context.hpp"
#include "vrax-core/target_address.hpp"
#include "vrax-tun/proxy/udp_ingress_queue.hpp"

namespace vrax::client::tun {

enum class DirectUdpErrc {
  NotIpv4,        // "direct UDP egress supports IPv4 targets only"
  NoGateway,      // "direct UDP public egress requires a physical gateway"
  NoIpv4Address,  // "direct UDP: no IPv4 address for `{}`" (detail: the name)
  Lookup,         // the direct lookup's error, as it renders it
  RouteInstall,   // the route command's error, as it renders it
  Socket,         // the operating system's error, as it renders it
};

struct DirectUdpError {
  DirectUdpErrc code;
  std::string detail;
  std::string to_string() const;
};

using DirectUdpResult = std::expected<void, DirectUdpError>;

struct DirectUdpFlow {
  TargetAddress target;                // the first datagram's target; a fake IP already turned into its name
  std::optional<std::string> process;  // the attributed program, lower case
};

// DirectUdpTimings: how long a flow waits for traffic, and how long the host
// route of each peer stays after the flow acquired it. Only tests shorten them.
struct DirectUdpTimings {
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
  // Shared by every direct UDP user of an address: short flows to one game
  // server reuse its route instead of adding and deleting it each time.
  std::chrono::steady_clock::duration lease_linger = std::chrono::seconds(120);
};

// run_direct_udp_relay carries the flow from `first` on until it is idle for
// 60 seconds or its queue closes. A first target refused by the safety check
// ends it without an error (its line is written); set-up errors are returned
// for the flow task to report; per-datagram failures drop only that datagram.
asio::awaitable<DirectUdpResult> run_direct_udp_relay(DirectUdpFlow flow, vrax::tun::IngressDatagram first,
                                                      FlowQueue& queue, const UdpFlowContext& context,
                                                      DirectUdpTimings timings = {});

}  // namespace vrax::client::tun
