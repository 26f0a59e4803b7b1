// The one-shot direct sender: a datagram of a native flow that leaves
// directly goes out from a socket of its own, and a reply pump carries that
// target's answers back to the application until it has been silent a while.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>

#include "bin/vrax-client/tun/direct_udp/direct_udp_relay.hpp"

namespace vrax::client::tun {

inline constexpr std::chrono::seconds direct_once_reply_idle{10};

// send_direct_once sends `datagram` to `target` (its destination with a fake
// IP turned into its name) and leaves a reply pump running that owns the
// socket and its leases. It accepts only datagrams from the target's address
// and port, writes them as replies from the destination as the application
// addressed it, and ends after `reply_idle` of silence or when the device's
// queue closes. A target refused by the safety check is dropped with its line
// and no error. Only tests shorten `reply_idle` and the lease linger.
asio::awaitable<DirectUdpResult> send_direct_once(
    vrax::tun::IngressDatagram datagram, TargetAddress target, const UdpFlowContext& context,
    std::chrono::steady_clock::duration reply_idle = direct_once_reply_idle,
    std::chrono::steady_clock::duration lease_linger = DirectUdpTimings{}.lease_linger);

}  // namespace vrax::client::tun
