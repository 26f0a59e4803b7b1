/*
 * Drains one UDP flow's payloads into the outbound packet queue, one datagram at a time, until the
 * sink or the queue ends.
 */
#include "vrax-tun/proxy/reply_sink.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "vrax-tun/packet/udp_datagram.hpp"

namespace vrax::tun {

asio::awaitable<std::optional<Bytes>> ReplySink::receive() {
  auto [ec, payload] = co_await payloads_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(payload);
}

asio::awaitable<void> write_replies(std::shared_ptr<ReplySink> sink, FlowKey flow,
                                    std::shared_ptr<OutboundPacketQueue> outbound) {
  while (auto payload = co_await sink->receive()) {
    if (payload->size() > max_udp_payload) payload->resize(max_udp_payload);
    auto packet = build_udp_datagram(flow.reversed(), *payload);
    // A payload that builds no packet is skipped and the loop goes on; a refused push ends it.
    if (packet && !co_await outbound->push(std::move(*packet))) break;
  }
  // With is_open() now false, the demultiplexer replaces this flow's entry on its next datagram.
  sink->close();
}

}  // namespace vrax::tun
