// ReplySink: the reply path of one UDP flow for callers that have payloads
// rather than packets. Its writer task turns each payload into a datagram
// from the flow's destination back to the application.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "vrax-core/bytes.hpp"
#include "vrax-tun/packet/flow_key.hpp"
#include "vrax-tun/proxy/outbound_packet_queue.hpp"

namespace vrax::tun {

// max_pending_replies bounds what a flow may hand over faster than the
// device takes it; beyond that replies are dropped, as a full network would.
inline constexpr std::size_t max_pending_replies = 256;

// Thread-safe.
class ReplySink {
 public:
  explicit ReplySink(const asio::any_io_executor& ex, std::size_t capacity = max_pending_replies)
      : payloads_(ex, capacity) {}

  // send never waits: false when the sink is closed or full, and the payload
  // is dropped.
  bool send(Bytes payload) { return payloads_.try_send(asio::error_code{}, std::move(payload)); }
  // is_open: false once the flow's entry was removed or its writer ended.
  bool is_open() const { return payloads_.is_open(); }
  // close ends the writer; replies still queued are dropped.
  void close() { payloads_.close(); }
  // receive waits for the next payload; nothing once the sink is closed.
  asio::awaitable<std::optional<Bytes>> receive();

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, Bytes)> payloads_;
};

// write_replies is the writer task of one flow: each payload, cut to the
// largest IPv4 datagram payload, goes to the application as a datagram from
// flow.dst to flow.src, waiting while the outbound queue is full. It ends
// when the sink or the queue closes, and closes the sink.
asio::awaitable<void> write_replies(std::shared_ptr<ReplySink> sink, FlowKey flow,
                                    std::shared_ptr<OutboundPacketQueue> outbound);

}  // namespace vrax::tun
