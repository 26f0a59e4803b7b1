/*
 * Gives a relay on any executor a byte stream over one TCP connection whose state lives on the
 * ingress strand. Reads, writes and closes are spawned there, where they call the endpoint, emit
 * the packets and events it produced and recheck its next deadline. A read or write that cannot
 * proceed sleeps on the slot's doorbell and repeats its checks after waking, since the connection
 * or the whole packet path may have ended meanwhile.
 */
#include "vrax-tun/proxy/captured_tcp_stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "vrax-tun/proxy/ingress.hpp"

namespace vrax::tun {

std::string_view to_string(CapturedStreamError error) {
  switch (error) {
    case CapturedStreamError::Reset: return "connection reset";
    case CapturedStreamError::Gone: return "tun packet path ended";
  }
  return "unknown stream error";
}

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// TunTcpStream hands every operation to the ingress strand, where the
// endpoint lives; the caller may run on any executor.
class TunTcpStream final : public CapturedTcpStream {
 public:
  TunTcpStream(std::shared_ptr<Ingress> ingress, std::shared_ptr<StreamSlot> slot)
      : ingress_(std::move(ingress)), slot_(std::move(slot)) {}
  ~TunTcpStream() override {
    // A destructor cannot await, so the release is spawned detached and holds its own references
    // to the ingress and the slot. Once the path has ended, no connection is left to close.
    if (!ingress_->ended()) asio::co_spawn(ingress_->strand(), Ingress::release(ingress_, slot_), asio::detached);
  }
  TunTcpStream(const TunTcpStream&) = delete;
  TunTcpStream& operator=(const TunTcpStream&) = delete;

  const FlowKey& flow() const override { return slot_->id.key; }

  asio::awaitable<std::expected<Bytes, CapturedStreamError>> read() override {
    co_return co_await asio::co_spawn(ingress_->strand(), Ingress::read(ingress_, slot_), asio::use_awaitable);
  }
  // The span is not copied on its way to the strand, so the caller keeps the bytes alive until the
  // write completes.
  asio::awaitable<std::expected<void, CapturedStreamError>> write(ByteSpan data) override {
    co_return co_await asio::co_spawn(ingress_->strand(), Ingress::write(ingress_, slot_, data), asio::use_awaitable);
  }
  void shutdown_write() override {
    if (!ingress_->ended())
      asio::co_spawn(ingress_->strand(), Ingress::shutdown(ingress_, slot_, false), asio::detached);
  }
  void close() override {
    if (!ingress_->ended())
      asio::co_spawn(ingress_->strand(), Ingress::shutdown(ingress_, slot_, true), asio::detached);
  }

 private:
  std::shared_ptr<Ingress> ingress_;
  std::shared_ptr<StreamSlot> slot_;
};

// Guards the use of endpoint_: the end of the path sets ended() and destroys the endpoint without
// suspending in between. That step marks only slots still in the map as Gone, hence the separate
// ended() check for the others.
std::optional<CapturedStreamError> failure(const Ingress& ingress, const StreamSlot& slot) {
  if (slot.end == StreamEnd::Reset) return CapturedStreamError::Reset;
  if (slot.end == StreamEnd::Gone || ingress.ended()) return CapturedStreamError::Gone;
  return std::nullopt;
}

}  // namespace

std::shared_ptr<CapturedTcpStream> make_captured_stream(std::shared_ptr<Ingress> ingress,
                                                        std::shared_ptr<StreamSlot> slot) {
  return std::make_shared<TunTcpStream>(std::move(ingress), std::move(slot));
}

asio::awaitable<std::expected<Bytes, CapturedStreamError>> Ingress::read(std::shared_ptr<Ingress> self,
                                                                         std::shared_ptr<StreamSlot> slot) {
  EndpointOutput out;
  for (;;) {
    if (auto error = failure(*self, *slot)) co_return std::unexpected(*error);
    if (slot->closed || slot->end == StreamEnd::Closed) co_return Bytes{};
    auto chunk = self->endpoint_->read(slot->id, Clock::now(), out);
    // Asked before emit, which may suspend long enough for the path to end and endpoint_ to be
    // reset.
    const bool at_end = !chunk && self->endpoint_->read_closed(slot->id);
    if (!out.packets.empty() || !out.events.empty()) {
      co_await self->emit(out);  // a window update
      self->deadline_changed();
    }
    if (chunk) co_return std::move(*chunk);
    if (at_end) co_return Bytes{};
    if (!co_await slot->readable.wait()) co_return std::unexpected(CapturedStreamError::Gone);
  }
}

asio::awaitable<std::expected<void, CapturedStreamError>> Ingress::write(std::shared_ptr<Ingress> self,
                                                                         std::shared_ptr<StreamSlot> slot,
                                                                         ByteSpan data) {
  EndpointOutput out;
  for (;;) {
    if (auto error = failure(*self, *slot)) co_return std::unexpected(*error);
    // Bytes after our own FIN have nowhere to go.
    if (slot->write_shut || slot->end == StreamEnd::Closed) co_return std::unexpected(CapturedStreamError::Reset);
    // The endpoint may take only a part: if it takes 3000 of 5000 bytes, data shrinks to the last
    // 2000 and the loop waits for the writable bell before offering those.
    data = data.subspan(self->endpoint_->write(slot->id, data, Clock::now(), out));
    if (!out.packets.empty() || !out.events.empty()) {
      co_await self->emit(out);
      self->deadline_changed();
    }
    if (data.empty()) co_return std::expected<void, CapturedStreamError>{};
    if (!co_await slot->writable.wait()) co_return std::unexpected(CapturedStreamError::Gone);
  }
}

// A close after shutdown_write still goes through, as only write_shut is set by then; a
// shutdown_write after close finds write_shut and does nothing.
asio::awaitable<void> Ingress::shutdown(std::shared_ptr<Ingress> self, std::shared_ptr<StreamSlot> slot, bool close) {
  if (failure(*self, *slot) || slot->end != StreamEnd::Open) co_return;
  EndpointOutput out;
  if (close) {
    if (slot->closed) co_return;
    slot->closed = true;
    self->endpoint_->close(slot->id, Clock::now(), out);
    slot->readable.ring();
  } else {
    if (slot->write_shut) co_return;
    self->endpoint_->shutdown_write(slot->id, Clock::now(), out);
  }
  slot->write_shut = true;
  // A write still waiting for room wakes, finds write_shut and fails with Reset. The flags are set
  // before emit can suspend, so a second call in between returns early.
  slot->writable.ring();
  co_await self->emit(out);
  self->deadline_changed();
}

asio::awaitable<void> Ingress::release(std::shared_ptr<Ingress> self, std::shared_ptr<StreamSlot> slot) {
  co_await shutdown(self, slot, true);
  // The key may belong to a newer connection by now, so the slot is erased only if it is still
  // this one. Later events for the released connection then find no slot and are ignored.
  if (auto it = self->slots_.find(slot->id.key); it != self->slots_.end() && it->second == slot) self->slots_.erase(it);
}

}  // namespace detail

}  // namespace vrax::tun
