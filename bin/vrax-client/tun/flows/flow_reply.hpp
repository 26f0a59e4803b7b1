// How a UDP flow answers the application: it builds the IPv4/UDP packet
// itself and submits it to the device's outbound queue, waiting while the
// queue is full, so that replies are never lost on the way to the adapter.
#pragma once

#include <asio/awaitable.hpp>

#include "vrax-core/bytes.hpp"
#include "vrax-tun/packet/flow_key.hpp"
#include "vrax-tun/proxy/outbound_packet_queue.hpp"

namespace vrax::client::tun {

// reply_key: the key of a reply to a datagram the application sent under
// `sent`: from the destination as the application addressed it (a fake IP
// stays a fake IP) back to the application.
inline vrax::tun::FlowKey reply_key(const vrax::tun::FlowKey& sent) { return sent.reversed(); }

enum class ReplyOutcome {
  Sent,     // submitted; counted in tun_udp_replies_sent and data_bytes_received
  Dropped,  // the outbound queue is closed; counted in tun_udp_replies_dropped
};

// submit_reply writes `payload` (cut to the largest IPv4 UDP payload) as a
// datagram under `key` (source = the remote as addressed, destination = the
// application).
asio::awaitable<ReplyOutcome> submit_reply(vrax::tun::OutboundPacketQueue& outbound, const vrax::tun::FlowKey& key,
                                           ByteSpan payload);

}  // namespace vrax::client::tun
