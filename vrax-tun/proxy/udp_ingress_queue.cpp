/*
 * Carries datagrams over a bounded channel from a producer that must not wait to a coroutine that
 * does. A refused offer() says whether the channel was full or closed, and receive() turns a
 * channel error into an empty result, which is what ends the drain loop.
 */
#include "vrax-tun/proxy/udp_ingress_queue.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "vrax-core/counters.hpp"

namespace vrax::tun {

std::string_view offer_refusal_text(OfferResult result) {
  switch (result) {
    case OfferResult::Queued: return "queued";
    case OfferResult::Full: return "no available capacity";
    case OfferResult::Closed: return "channel closed";
  }
  return "unknown result";
}

OfferResult UdpIngressQueue::offer(IngressDatagram datagram) {
  if (!datagrams_.is_open()) return OfferResult::Closed;
  if (datagrams_.try_send(asio::error_code{}, std::move(datagram))) return OfferResult::Queued;
  // try_send gives no reason, so the state is read again: a close() after the first check is then
  // reported as Closed, not Full.
  return datagrams_.is_open() ? OfferResult::Full : OfferResult::Closed;
}

asio::awaitable<std::optional<IngressDatagram>> UdpIngressQueue::receive() {
  auto [ec, datagram] = co_await datagrams_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(datagram);
}

asio::awaitable<void> drain_udp_ingress(std::shared_ptr<UdpIngressQueue> queue) {
  for (;;) {
    auto datagram = co_await queue->receive();
    if (!datagram) co_return;
    increment(Counter::TunUdpIngressDropped);
  }
}

}  // namespace vrax::tun
