// The ingress task and the state it owns: the TCP endpoint, the UDP
// demultiplexer and one slot per captured TCP stream. Everything here runs on
// one strand, so none of it takes a lock; the packet queues are the only
// hand-over points to the device threads. Internal to the packet path.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/tun_device.hpp"
#include "vrax-tun/endpoint/tcp_endpoint.hpp"
#include "vrax-tun/proxy/captured_tcp_stream.hpp"
#include "vrax-tun/proxy/device_threads.hpp"
#include "vrax-tun/proxy/inbound_packet_queue.hpp"
#include "vrax-tun/proxy/outbound_packet_queue.hpp"
#include "vrax-tun/proxy/packet_path.hpp"
#include "vrax-tun/proxy/udp_demultiplexer.hpp"
#include "vrax-tun/proxy/udp_ingress_queue.hpp"

namespace vrax::tun::detail {

using Strand = asio::strand<asio::any_io_executor>;

// accept_queue_capacity: connections accepted but not yet handed to a relay.
inline constexpr std::size_t accept_queue_capacity = 1024;
// ingress_batch: packets handled before the ingress task lets the relays'
// stream operations run.
inline constexpr std::size_t ingress_batch = 64;

// Doorbell wakes a coroutine on the strand. A ring while nobody waits is kept
// for the next wait; a waiter rechecks its state after every wake-up.
class Doorbell {
 public:
  explicit Doorbell(const Strand& strand) : timer_(strand, Instant::max()) {}
  void ring() {
    rung_ = true;
    timer_.cancel();
  }
  // wait: false when the waiting coroutine was cancelled.
  asio::awaitable<bool> wait();

 private:
  bool rung_ = false;
  asio::steady_timer timer_;  // never expires; cancel() is the ring
};

enum class StreamEnd {
  Open,
  Reset,   // removed by a RST, a new SYN, eviction or the handshake's time limit
  Closed,  // removed after both directions ended
  Gone,    // the packet path ended
};

// StreamSlot: what a CapturedTcpStream shares with the ingress task.
struct StreamSlot {
  StreamSlot(ConnectionId connection, const Strand& strand) : id(connection), readable(strand), writable(strand) {}
  const ConnectionId id;
  StreamEnd end = StreamEnd::Open;
  bool write_shut = false;  // shutdown_write or close was called
  bool closed = false;      // close was called: reads see the end of the stream
  Doorbell readable;
  Doorbell writable;
};

class Ingress : public std::enable_shared_from_this<Ingress> {
 public:
  Ingress(asio::any_io_executor executor, std::shared_ptr<platform::TunDevice> device, PacketPathSettings settings,
          std::function<void()> on_end);
  // The receive thread must not post to an event loop that is going away.
  ~Ingress() { inbound_->set_notifier({}); }
  Ingress(const Ingress&) = delete;
  Ingress& operator=(const Ingress&) = delete;

  // start runs the device threads, the ingress task, the accept loop and the
  // UDP drain.
  void start(TcpAcceptHandler on_accept, UdpFlowHandler on_udp);

  const Strand& strand() const { return strand_; }
  bool ended() const { return ended_.load(); }

  // The streams' operations; each runs on the strand.
  static asio::awaitable<std::expected<Bytes, CapturedStreamError>> read(std::shared_ptr<Ingress> self,
                                                                         std::shared_ptr<StreamSlot> slot);
  static asio::awaitable<std::expected<void, CapturedStreamError>> write(std::shared_ptr<Ingress> self,
                                                                         std::shared_ptr<StreamSlot> slot,
                                                                         ByteSpan data);
  // shutdown sends the FIN; with `close` the application's data is dropped
  // from then on.
  static asio::awaitable<void> shutdown(std::shared_ptr<Ingress> self, std::shared_ptr<StreamSlot> slot, bool close);
  // release: the stream object is gone; its connection is closed.
  static asio::awaitable<void> release(std::shared_ptr<Ingress> self, std::shared_ptr<StreamSlot> slot);

 private:
  using AcceptChannel =
      asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<CapturedTcpStream>)>;

  static asio::awaitable<void> run(std::shared_ptr<Ingress> self);
  static asio::awaitable<void> hand_over_accepted(std::shared_ptr<AcceptChannel> accepted, TcpAcceptHandler on_accept);
  void handle_packet(const Bytes& packet);
  // emit passes on what an endpoint call produced: events to the streams,
  // packets to the device (waiting for room), new streams to the accept queue
  // (waiting for room).
  asio::awaitable<void> emit(EndpointOutput& out);
  void apply_event(const TcpEvent& event);
  void end_stream(const ConnectionId& id, StreamEnd end);
  std::shared_ptr<StreamSlot> slot_of(const ConnectionId& id) const;
  // deadline_changed wakes the ingress task when a stream's operation moved
  // the endpoint's next deadline before the one it sleeps until.
  void deadline_changed();
  void finish(const std::string& reason);

  const asio::any_io_executor executor_;
  const Strand strand_;
  std::shared_ptr<platform::TunDevice> device_;
  std::function<void()> on_end_;
  const std::shared_ptr<InboundPacketQueue> inbound_;
  const std::shared_ptr<OutboundPacketQueue> outbound_;
  const std::shared_ptr<UdpIngressQueue> udp_queue_;
  const std::shared_ptr<AcceptChannel> accepted_;
  std::unique_ptr<DeviceThreads> threads_;
  std::atomic<bool> ended_{false};

  // Strand only.
  asio::steady_timer wake_;
  Instant armed_at_ = Instant::max();
  std::optional<TcpEndpoint> endpoint_;
  UdpDemultiplexer udp_;
  std::unordered_map<FlowKey, std::shared_ptr<StreamSlot>, FlowKeyHash> slots_;
  std::deque<std::shared_ptr<CapturedTcpStream>> new_streams_;
  EndpointOutput output_;  // reused by the ingress task
};

// make_captured_stream: the relay's handle on one slot.
std::shared_ptr<CapturedTcpStream> make_captured_stream(std::shared_ptr<Ingress> ingress,
                                                        std::shared_ptr<StreamSlot> slot);

// process_hash_seed: drawn once per process from the system random source.
std::uint64_t process_hash_seed();

}  // namespace vrax::tun::detail
