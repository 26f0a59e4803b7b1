/*
 * Runs the packet path as one coroutine on a strand: it pops packets from the inbound queue,
 * parses them, and feeds TCP segments to the endpoint and UDP datagrams to the demultiplexer. What
 * the endpoint produces collects in an output buffer, which emit turns into doorbell rings,
 * outbound packets and new streams. Between packets the task runs due endpoint timers and UDP
 * sweeps, then sleeps until the next deadline or a wake-up. When the inbound queue reports its
 * end, finish tears everything down and wakes the waiting streams.
 */
#include "vrax-tun/proxy/ingress.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "vrax-core/counters.hpp"
#include "vrax-core/output.hpp"
#include "vrax-crypto/random.hpp"
#include "vrax-tun/packet/dispatch.hpp"

namespace vrax::tun::detail {

namespace {

// Delivers errors as values: a cancelled timer or closed channel is a normal wake-up here and must
// not throw.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// Wall-clock time can jump, so deadlines are computed from the steady Clock instead.
std::int64_t unix_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string end_reason(platform::TunIoError error) {
  switch (error) {
    case platform::TunIoError::Closed: return "tun adapter closed";
    case platform::TunIoError::WouldBlock: return "tun io: device not ready";
    case platform::TunIoError::Failed: return "tun io: device read failed";
  }
  return "tun io: unknown error";
}

}  // namespace

// The static local is initialised once even when several threads make the first call.
std::uint64_t process_hash_seed() {
  static const std::uint64_t seed = [] {
    std::array<std::uint8_t, 8> bytes{};
    crypto::random_bytes(bytes);
    std::uint64_t v = 0;
    for (const auto b : bytes) v = (v << 8) | b;
    return v;
  }();
  return seed;
}

// A ring and a cancellation both abort the timer wait, so its error tells nothing; the coroutine's
// cancellation state separates them. A ring before the wait leaves rung_ set and the wait returns
// without sleeping. Several rings before one wait count as one.
asio::awaitable<bool> Doorbell::wait() {
  if (!rung_) co_await timer_.async_wait(nothrow);
  rung_ = false;
  const auto cancel = co_await asio::this_coro::cancellation_state;
  co_return cancel.cancelled() == asio::cancellation_type::none;
}

// Members initialise in their declaration order, and later ones use earlier ones: strand_ needs
// executor_, endpoint_ asks device_, and udp_ takes both of its queues. Keep that order in the
// class.
Ingress::Ingress(asio::any_io_executor executor, std::shared_ptr<platform::TunDevice> device,
                 PacketPathSettings settings, std::function<void()> on_end)
    : executor_(std::move(executor)),
      strand_(asio::make_strand(executor_)),
      device_(std::move(device)),
      on_end_(std::move(on_end)),
      inbound_(std::make_shared<InboundPacketQueue>()),
      outbound_(std::make_shared<OutboundPacketQueue>()),
      udp_queue_(std::make_shared<UdpIngressQueue>(executor_)),
      accepted_(std::make_shared<AcceptChannel>(strand_, accept_queue_capacity)),
      wake_(strand_),
      endpoint_(std::in_place, EndpointConfig{.mtu = settings.mtu, .super_segments = device_->takes_super_segments()},
                process_hash_seed()),
      udp_(executor_, udp_queue_, outbound_, process_hash_seed()) {}

void Ingress::start(TcpAcceptHandler on_accept, UdpFlowHandler on_udp) {
  // A packet in an empty queue, or its close, wakes the ingress task. The
  // post runs after the task has gone to sleep, as both run on the strand.
  inbound_->set_notifier([weak = weak_from_this(), strand = strand_] {
    // The weak pointer keeps the notifier, stored in a queue this object owns, from holding the
    // object alive in a cycle.
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->wake_.cancel();
    });
  });
  try {
    threads_ = std::make_unique<DeviceThreads>(device_, inbound_, outbound_);
  } catch (const std::system_error&) {
    // A failed thread start is not thrown to the caller: run finds the closed queue, calls finish,
    // and the failure arrives through on_end.
    inbound_->close(platform::TunIoError::Failed);
  }
  asio::co_spawn(executor_, hand_over_accepted(accepted_, std::move(on_accept)), asio::detached);
  if (on_udp) on_udp(udp_queue_, outbound_);
  else asio::co_spawn(executor_, drain_udp_ingress(udp_queue_), asio::detached);
  // An exception that escapes run takes the same teardown; a normal return has already called
  // finish.
  asio::co_spawn(strand_, run(shared_from_this()), [self = shared_from_this()](std::exception_ptr e) {
    if (!e || self->ended()) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& what) {
      self->finish(std::string("tun io: ") + what.what());
    }
  });
}

asio::awaitable<void> Ingress::hand_over_accepted(std::shared_ptr<AcceptChannel> accepted, TcpAcceptHandler on_accept) {
  for (;;) {
    auto [ec, stream] = co_await accepted->async_receive(nothrow);
    if (ec) break;
    on_accept(std::move(stream));
  }
}

asio::awaitable<void> Ingress::run(std::shared_ptr<Ingress> self) {
  auto next_sweep = Clock::now() + udp_sweep_interval;
  for (;;) {
    auto now = Clock::now();
    if (now >= next_sweep) {
      self->udp_.sweep(now);
      next_sweep = now + udp_sweep_interval;
    }
    if (const auto due = self->endpoint_->poll_at(); due && *due <= now) {
      self->endpoint_->poll(now, self->output_);
      co_await self->emit(self->output_);
    }
    bool drained = false;
    // With 100 packets queued, 64 are handled, the strand is yielded once, and the other 36
    // follow. Exactly 64 also costs one yield, since only an empty pop sets drained.
    for (std::size_t i = 0; i < ingress_batch && !drained; ++i) {
      auto next = self->inbound_->try_pop();
      if (!next) {
        self->finish(end_reason(next.error()));
        co_return;
      }
      if (!*next) {
        drained = true;
        break;
      }
      // next holds the shared packet through this call, because the parsed payload only points
      // into its bytes.
      self->handle_packet(***next);
      if (!self->output_.packets.empty() || !self->output_.events.empty()) co_await self->emit(self->output_);
    }
    if (!drained) {
      // More packets wait: let the relays' stream operations in first.
      co_await asio::post(self->strand_, asio::use_awaitable);
      continue;
    }
    // The sweep bounds the sleep, so the task wakes for it even with no TCP deadline pending.
    auto wake_at = next_sweep;
    if (const auto due = self->endpoint_->poll_at(); due && *due < wake_at) wake_at = *due;
    self->wake_.expires_at(wake_at);
    self->armed_at_ = wake_at;
    co_await self->wake_.async_wait(nothrow);
    self->armed_at_ = Instant::max();
  }
}

void Ingress::handle_packet(const Bytes& packet) {
  auto in = dispatch_packet(packet);
  if (!in) {
    if (counts_as_udp_drop(in.error())) increment(Counter::TunUdpIngressDropped);
    return;
  }
  if (const auto* segment = std::get_if<TcpSegment>(&*in)) {
    endpoint_->on_segment(*segment, Clock::now(), unix_now_us(), output_);
  } else {
    udp_.on_datagram(std::get<UdpDatagram>(*in), Clock::now());
  }
}

asio::awaitable<void> Ingress::emit(EndpointOutput& out) {
  // Events go first and without suspending, so slots and stream ends are up to date before the
  // waits for queue room let other coroutines run.
  for (const auto& event : out.events) apply_event(event);
  out.events.clear();
  for (auto& packet : out.packets) {
    if (!outbound_->try_push(packet)) co_await outbound_->push(std::move(packet));
  }
  out.packets.clear();
  while (!new_streams_.empty()) {
    auto stream = std::move(new_streams_.front());
    // Taken off the deque before the send can suspend, so another emit running meanwhile cannot
    // send the same stream twice.
    new_streams_.pop_front();
    // Waits while the relays are behind; the accept loop only starts them,
    // so the wait is short.
    co_await accepted_->async_send(asio::error_code{}, std::move(stream), nothrow);
  }
}

void Ingress::apply_event(const TcpEvent& event) {
  switch (event.kind) {
    case TcpEventKind::Accepted: {
      auto slot = std::make_shared<StreamSlot>(event.id, strand_);
      slots_[event.id.key] = slot;
      new_streams_.push_back(make_captured_stream(shared_from_this(), std::move(slot)));
      break;
    }
    case TcpEventKind::Readable:
    // The woken read finds no chunk and a closed receive side, and returns the empty result that
    // marks the end.
    case TcpEventKind::PeerClosed:
      if (auto slot = slot_of(event.id)) slot->readable.ring();
      break;
    case TcpEventKind::Writable:
      if (auto slot = slot_of(event.id)) slot->writable.ring();
      break;
    case TcpEventKind::Established: break;
    case TcpEventKind::Reset:
    case TcpEventKind::TimedOut: end_stream(event.id, StreamEnd::Reset); break;
    case TcpEventKind::Closed: end_stream(event.id, StreamEnd::Closed); break;
  }
}

std::shared_ptr<StreamSlot> Ingress::slot_of(const ConnectionId& id) const {
  auto it = slots_.find(id.key);
  // The same addresses and ports can be used again, so the full id is compared; a late event for
  // the old connection must not reach the new one.
  if (it == slots_.end() || it->second->id != id) return nullptr;
  return it->second;
}

void Ingress::end_stream(const ConnectionId& id, StreamEnd end) {
  auto it = slots_.find(id.key);
  if (it == slots_.end() || it->second->id != id) return;
  auto& slot = *it->second;
  // The end is set before the bells ring, so a woken operation sees it. The erase comes last
  // because it may drop the slot that the reference points to.
  slot.end = end;
  slot.readable.ring();
  slot.writable.ring();
  slots_.erase(it);
}

void Ingress::deadline_changed() {
  // The caller's emit may have suspended while finish destroyed the endpoint.
  if (!endpoint_) return;
  // If the task sleeps until 500 and a deadline of 300 appears, it is woken to rearm; 700 changes
  // nothing. While it is awake armed_at_ is the maximum, and the cancel finds no waiter.
  if (const auto due = endpoint_->poll_at(); due && *due < armed_at_) wake_.cancel();
}

void Ingress::finish(const std::string& reason) {
  // Set first, so that streams destroyed below, such as those in new_streams_, do not spawn a
  // release onto a path that is going away.
  ended_.store(true);
  inbound_->set_notifier({});
  if (threads_) threads_->stop();
  else outbound_->close();
  // Streams may keep this object for a while; the device goes now.
  threads_.reset();
  device_.reset();
  // Each waiter must be woken here: with the endpoint gone, no later event would ring its bell.
  for (auto& [key, slot] : slots_) {
    slot->end = StreamEnd::Gone;
    slot->readable.ring();
    slot->writable.ring();
  }
  slots_.clear();
  endpoint_.reset();
  udp_.close_all();
  udp_queue_->close();
  accepted_->close();
  new_streams_.clear();
  wake_.cancel();
  write_stderr_line("tun: ingress loop terminated: " + reason);
  // Called last, when the queues are closed and the device reference is dropped.
  if (auto on_end = std::move(on_end_)) on_end();
}

}  // namespace vrax::tun::detail
