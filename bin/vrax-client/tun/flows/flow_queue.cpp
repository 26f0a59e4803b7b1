/*
 * Turns the channel's results into plain values: a refused send becomes Full or Closed, and a
 * receive error becomes an empty optional.
 */
#include "bin/vrax-client/tun/flows/flow_queue.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace vrax::client::tun {

using vrax::tun::OfferResult;

OfferResult FlowQueue::offer(vrax::tun::IngressDatagram datagram) {
  if (!datagrams_.is_open()) return OfferResult::Closed;
  if (datagrams_.try_send(asio::error_code{}, std::move(datagram))) return OfferResult::Queued;
  // The channel may have closed since the first check, so its state is read again to tell that
  // from a full buffer.
  return datagrams_.is_open() ? OfferResult::Full : OfferResult::Closed;
}

asio::awaitable<std::optional<vrax::tun::IngressDatagram>> FlowQueue::receive() {
  auto [ec, datagram] = co_await datagrams_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(datagram);
}

}  // namespace vrax::client::tun
