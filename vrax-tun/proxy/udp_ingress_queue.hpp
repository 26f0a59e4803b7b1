// The UDP ingress queue: datagrams the application sent, from the ingress
// task to the UDP flow manager. The ingress task never waits on it, so TCP
// keeps moving while the UDP side is saturated.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "vrax-core/bytes.hpp"
#include "vrax-tun/packet/flow_key.hpp"
#include "vrax-tun/proxy/reply_sink.hpp"

namespace vrax::tun {

inline constexpr std::size_t udp_ingress_queue_capacity = 8192;

struct IngressDatagram {
  FlowKey flow;   // source = the local application, destination = the remote peer
  Bytes payload;  // the UDP payload, copied once out of the packet
  std::shared_ptr<ReplySink> reply;
};

enum class OfferResult { Queued, Full, Closed };

// offer_refusal_text: "no available capacity" or "channel closed".
std::string_view offer_refusal_text(OfferResult result);

// Thread-safe.
class UdpIngressQueue {
 public:
  explicit UdpIngressQueue(const asio::any_io_executor& ex, std::size_t capacity = udp_ingress_queue_capacity)
      : datagrams_(ex, capacity) {}

  // offer never waits; a refused datagram is dropped.
  OfferResult offer(IngressDatagram datagram);
  // receive waits for the next datagram; nothing once the queue is closed.
  asio::awaitable<std::optional<IngressDatagram>> receive();
  void close() { datagrams_.close(); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, IngressDatagram)> datagrams_;
};

// drain_udp_ingress takes every datagram and drops it, counted in
// Counter::TunUdpIngressDropped, until the queue closes: what the client does
// with UDP while it has no flow manager.
asio::awaitable<void> drain_udp_ingress(std::shared_ptr<UdpIngressQueue> queue);

}  // namespace vrax::tun
