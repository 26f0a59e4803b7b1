// FlowQueue: the datagrams of one UDP flow, from the dispatcher to the flow's
// task. The dispatcher never waits on it: a full queue refuses the newest
// datagram, because the first ones fix the flow's NAT mapping on the way out.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <optional>

#include "vrax-tun/proxy/udp_ingress_queue.hpp"

namespace vrax::client::tun {

inline constexpr std::size_t flow_queue_capacity = 256;

// Thread-safe.
class FlowQueue {
 public:
  explicit FlowQueue(const asio::any_io_executor& ex, std::size_t capacity = flow_queue_capacity)
      : datagrams_(ex, capacity) {}

  // offer never waits: Full drops `datagram` (the newest), Closed says the
  // flow's task has ended.
  vrax::tun::OfferResult offer(vrax::tun::IngressDatagram datagram);
  // receive waits for the next datagram; nothing once the queue is closed.
  // Datagrams still queued when it closes are discarded.
  asio::awaitable<std::optional<vrax::tun::IngressDatagram>> receive();
  bool is_open() const { return datagrams_.is_open(); }
  // close: the flow has ended (or the dispatcher stops); later offers see Closed.
  void close() { datagrams_.close(); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, vrax::tun::IngressDatagram)> datagrams_;
};

}  // namespace vrax::client::tun
