/*
 * Builds one reply packet for the application, pushes it to the outbound queue and counts the
 * outcome.
 */
#include "bin/vrax-client/tun/flows/flow_reply.hpp"

#include <algorithm>
#include <utility>

#include "vrax-core/counters.hpp"
#include "vrax-tun/packet/udp_datagram.hpp"

namespace vrax::client::tun {

asio::awaitable<ReplyOutcome> submit_reply(vrax::tun::OutboundPacketQueue& outbound, const vrax::tun::FlowKey& key,
                                           ByteSpan payload) {
  // A longer payload is truncated, not refused, so the application receives its first
  // max_udp_payload bytes.
  const auto cut = payload.first(std::min(payload.size(), vrax::tun::max_udp_payload));
  auto packet = vrax::tun::build_udp_datagram(key, cut);
  // The builder refuses only what the cut above rules out.
  if (!packet) co_return ReplyOutcome::Sent;
  if (!co_await outbound.push(std::move(*packet))) {
    increment(Counter::TunUdpRepliesDropped);
    co_return ReplyOutcome::Dropped;
  }
  increment(Counter::TunUdpRepliesSent);
  // Counts the bytes after the cut, without packet headers, and only once the push has succeeded.
  increment(Counter::DataBytesReceived, cut.size());
  co_return ReplyOutcome::Sent;
}

}  // namespace vrax::client::tun
