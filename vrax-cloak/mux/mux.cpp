#include "vrax-cloak/mux/mux.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "vrax-cloak/frame/cloak_record.hpp"
#include "vrax-cloak/mux/wake_signal.hpp"

namespace vrax::mux {

namespace detail {

namespace {
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

// context_shutdown tells handles destroyed while their io_context shuts
// down to leave the channels alone: Asio 1.22 abandons a channel's waiting
// operations there without resetting its state, and a later send would
// complete an operation that no longer exists.
class ContextShutdown : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ContextShutdown(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  bool shutting_down() const { return flag_.load(); }

 private:
  void shutdown() override { flag_.store(true); }
  std::atomic<bool> flag_{false};
};

// StreamEntry: what a Stream handle waits on; the engine holds the rest.
struct StreamEntry {
  StreamEntry(std::uint32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), readable(ex) {}
  const std::uint32_t id;
  WakeSignal readable;
};

// The outgoing queue carries finished cloak records; an empty record tells
// the writer that no handle is left.
using OutgoingChannel = asio::experimental::concurrent_channel<void(asio::error_code, Bytes)>;
constexpr std::size_t max_write_batch = 256 * 1024;
// The largest record the batch may take on top of max_write_batch - 1 bytes.
constexpr std::size_t max_record_bytes = frame::cloak_header_len + frame::max_cloak_frame;
// Padding is read and dropped in pieces of this size.
constexpr std::size_t padding_chunk = 512;

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  ConnectionState(const asio::any_io_executor& ex, std::unique_ptr<cloak::ByteStream> stream, MuxSettings s)
      : strand(asio::make_strand(ex)),
        transport(std::move(stream)),
        outgoing(strand, s.outgoing_capacity),
        control_ready(strand),
        accept_ready(strand),
        resumed(strand),
        keepalive_timer(strand),
        // Registered after the channel service, so it shuts down before it.
        context(asio::use_service<ContextShutdown>(asio::query(ex, asio::execution::context))),
        engine(s, Clock::now()) {}

  const asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<cloak::ByteStream> transport;
  OutgoingChannel outgoing;
  WakeSignal control_ready;
  WakeSignal accept_ready;
  WakeSignal resumed;                  // the engine takes bytes again
  asio::steady_timer keepalive_timer;  // strand only
  std::atomic<bool> alive{true};
  const ContextShutdown& context;

  // Everything below is guarded by `mutex`.
  mutable std::mutex mutex;
  Engine engine;
  std::unordered_map<std::uint32_t, StreamEntry*> readers;
  std::vector<EngineEvent> events;

  // wake_waiters passes on what the last engine call reported. A signal
  // posts its waiter's resumption, so ringing under the lock is safe.
  void wake_waiters() {
    engine.take_events(events);
    for (const auto& e : events) {
      switch (e.kind) {
        case EngineEvent::Kind::Readable:
          if (auto it = readers.find(e.stream_id); it != readers.end()) it->second->readable.ring();
          break;
        case EngineEvent::Kind::ControlReady: control_ready.ring(); break;
        case EngineEvent::Kind::AcceptReady: accept_ready.ring(); break;
        case EngineEvent::Kind::Resumed: resumed.ring(); break;
      }
    }
  }

  std::shared_ptr<StreamEntry> add_reader(std::uint32_t id) {
    auto entry = std::make_shared<StreamEntry>(id, strand);
    readers[id] = entry.get();
    return entry;
  }

  void drop_stream(StreamEntry& entry) {
    std::optional<Bytes> reset;
    {
      std::lock_guard lock(mutex);
      readers.erase(entry.id);
      reset = engine.drop(entry.id);
      if (context.shutting_down()) engine.take_events(events);
      else wake_waiters();
    }
    if (reset && alive.load() && !context.shutting_down()) outgoing.try_send(asio::error_code{}, std::move(*reset));
  }

  asio::awaitable<std::expected<void, MuxError>> send_record(Bytes record) {
    if (!alive.load()) co_return std::unexpected(MuxError::closed());
    auto [ec] = co_await outgoing.async_send(asio::error_code{}, std::move(record), nothrow);
    if (ec) co_return std::unexpected(MuxError::closed());
    co_return std::expected<void, MuxError>{};
  }

  // send_output queues what the engine answered, in order, behind the
  // records already queued.
  asio::awaitable<bool> send_output(std::vector<Bytes>& records) {
    for (auto& r : records) {
      auto [ec] = co_await outgoing.async_send(asio::error_code{}, std::move(r), nothrow);
      if (ec) co_return false;
    }
    records.clear();
    co_return true;
  }

  // --- dispatcher (strand only) ---

  void stop(MuxError why) {
    if (!alive.exchange(false)) return;
    {
      std::lock_guard lock(mutex);
      engine.stop(std::move(why));
      // Readers drain what is queued, then read Closed.
      for (auto& [id, entry] : readers) entry->readable.close();
    }
    transport->close();
    outgoing.close();
    keepalive_timer.cancel();
    control_ready.close();
    accept_ready.close();
    resumed.close();
  }

  void stop_from_any_thread(MuxError why) {
    asio::dispatch(strand, [self = shared_from_this(), why = std::move(why)]() mutable { self->stop(std::move(why)); });
  }

  // users_gone: the last Connection or Stream handle went away. The marker
  // queues behind whatever the handles sent last (their RESETs included).
  void users_gone() {
    if (context.shutting_down()) return;
    asio::co_spawn(
        strand,
        [self = shared_from_this()]() -> asio::awaitable<void> {
          co_await self->outgoing.async_send(asio::error_code{}, Bytes{}, nothrow);
        },
        asio::detached);
  }

  // Records queued while the previous write was on its way leave together,
  // up to max_write_batch bytes: busy streams then cost one TLS write and one
  // system call for several records instead of one each. The batch buffer is
  // sized once for the largest batch and kept while records keep coming:
  // growing it afresh for every write re-faulted its pages each time. An idle
  // connection gives it back.
  asio::awaitable<void> run_writer() {
    Bytes batch;
    for (;;) {
      auto [ec, record] = co_await outgoing.async_receive(nothrow);
      if (ec) break;
      bool closing = record.empty();
      bool channel_ended = false;
      batch.clear();
      const auto batched = [&] { return batch.empty() ? record.size() : batch.size(); };
      while (!closing && !channel_ended && batched() < max_write_batch) {
        const bool took = outgoing.try_receive([&](asio::error_code more_ec, Bytes more) {
          if (more_ec) channel_ended = true;
          else if (more.empty()) closing = true;
          else {
            if (batch.empty()) {
              batch.reserve(max_write_batch + max_record_bytes);
              batch.assign(record.begin(), record.end());
            }
            batch.insert(batch.end(), more.begin(), more.end());
          }
        });
        if (!took) break;
      }
      // A lone record goes out as it is, without a copy.
      const ByteSpan out = batch.empty() ? ByteSpan(record) : ByteSpan(batch);
      if (!out.empty()) {
        auto written = co_await transport->write_all(out);
        if (!written) {
          stop(MuxError::transport("transport I/O: " + written.error().to_string(), written.error().code));
          break;
        }
      }
      if (closing) {
        stop(MuxError::closed());
        break;
      }
      if (channel_ended) break;
      if (!outgoing.ready()) Bytes{}.swap(batch);
    }
  }

  asio::awaitable<void> run_keepalive() {
    std::vector<Bytes> output;
    while (alive.load()) {
      {
        std::lock_guard lock(mutex);
        keepalive_timer.expires_at(engine.next_deadline());
      }
      co_await keepalive_timer.async_wait(nothrow);
      if (!alive.load()) break;
      {
        std::lock_guard lock(mutex);
        engine.poll(Clock::now());
        engine.take_output(output);
      }
      if (!co_await send_output(output)) break;
    }
  }

  // run_reader feeds the engine exactly the bytes it asks for: a whole
  // payload is read as one buffer and handed over without another copy.
  asio::awaitable<void> run_reader() {
    std::array<std::uint8_t, padding_chunk> scratch{};
    std::vector<Bytes> output;
    while (alive.load()) {
      std::size_t need = 0;
      bool whole_payload = false;
      bool paused = false;
      {
        std::lock_guard lock(mutex);
        need = engine.need();
        whole_payload = engine.takes_whole_payload();
        paused = engine.paused();
      }
      if (paused) {
        co_await resumed.wait();
        continue;
      }
      std::expected<void, MuxError> fed;
      if (whole_payload) {
        auto payload = co_await transport->read_bytes(need);
        if (!payload) {
          stop(transport_error(payload.error()));
          break;
        }
        std::lock_guard lock(mutex);
        fed = engine.receive_payload(std::move(*payload));
        wake_waiters();
        engine.take_output(output);
      } else {
        const auto piece = std::span(scratch).first(std::min(need, scratch.size()));
        if (auto got = co_await transport->read_exact(piece); !got) {
          stop(transport_error(got.error()));
          break;
        }
        std::lock_guard lock(mutex);
        auto used = engine.receive(piece);
        if (!used) fed = std::unexpected(std::move(used.error()));
        wake_waiters();
        engine.take_output(output);
      }
      if (!fed) {
        stop(std::move(fed.error()));
        break;
      }
      if (!output.empty() && !co_await send_output(output)) break;
    }
  }

  static MuxError transport_error(const IoError& e) {
    return MuxError::transport("transport I/O: " + e.to_string(), e.code);
  }
};

// UserToken: held by every Connection and Stream handle; the dispatcher
// holds the state only, so the token's end means no handle is left.
struct UserToken {
  explicit UserToken(std::shared_ptr<ConnectionState> s) : state(std::move(s)) {}
  ~UserToken() { state->users_gone(); }
  UserToken(const UserToken&) = delete;
  UserToken& operator=(const UserToken&) = delete;
  const std::shared_ptr<ConnectionState> state;
};

}  // namespace detail

// --- Stream ---

Stream::Stream(std::shared_ptr<detail::UserToken> owner, std::shared_ptr<detail::StreamEntry> entry)
    : owner_(std::move(owner)), entry_(std::move(entry)) {}

Stream::Stream(Stream&&) noexcept = default;

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    drop();
    owner_ = std::move(other.owner_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Stream::~Stream() { drop(); }

void Stream::drop() {
  if (entry_) owner_->state->drop_stream(*entry_);
  entry_.reset();
  owner_.reset();
}

std::uint32_t Stream::id() const { return entry_->id; }

// A cancelled read yields Closed and takes nothing: raced against a
// deadline, its wake-up can come after the deadline won, and an item taken
// then would be lost.
asio::awaitable<StreamRead> Stream::read() {
  auto& state = *owner_->state;
  for (;;) {
    const auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return StreamRead{StreamRead::Kind::Closed, {}};
    {
      std::lock_guard lock(state.mutex);
      auto item = state.engine.take(entry_->id);
      state.wake_waiters();
      if (item) co_return std::move(*item);
    }
    co_await entry_->readable.wait();
  }
}

asio::awaitable<std::expected<void, MuxError>> Stream::write(ByteSpan data) {
  auto& state = *owner_->state;
  do {
    const auto chunk = data.first(std::min(data.size(), frame::max_record_payload));
    data = data.subspan(chunk.size());
    auto sent = co_await state.send_record(*frame::encode_frame_record(entry_->id, frame::flag::data, chunk));
    if (!sent) co_return sent;
  } while (!data.empty());
  co_return std::expected<void, MuxError>{};
}

asio::awaitable<std::expected<void, MuxError>> Stream::shutdown() {
  auto& state = *owner_->state;
  std::optional<Bytes> fin;
  {
    std::lock_guard lock(state.mutex);
    fin = state.engine.shutdown(entry_->id);
  }
  if (!fin) co_return std::expected<void, MuxError>{};
  co_return co_await state.send_record(std::move(*fin));
}

StreamBacklog Stream::backlog() const {
  auto& state = *owner_->state;
  std::lock_guard lock(state.mutex);
  return state.engine.backlog(entry_->id);
}

// --- Connection ---

Connection Connection::start(const asio::any_io_executor& ex, std::unique_ptr<cloak::ByteStream> transport,
                             MuxSettings settings) {
  auto state = std::make_shared<detail::ConnectionState>(ex, std::move(transport), settings);
  const auto on_exit = [state](std::exception_ptr e) {
    if (e) state->stop(MuxError::closed());
  };
  asio::co_spawn(state->strand, state->run_reader(), on_exit);
  asio::co_spawn(state->strand, state->run_writer(), on_exit);
  asio::co_spawn(state->strand, state->run_keepalive(), on_exit);
  return Connection(std::make_shared<detail::UserToken>(std::move(state)));
}

detail::ConnectionState& Connection::state() const { return *owner_->state; }

asio::awaitable<std::expected<Stream, MuxError>> Connection::open(ByteSpan request) {
  auto& s = state();
  if (!s.alive.load()) co_return std::unexpected(MuxError::closed());
  std::shared_ptr<detail::StreamEntry> entry;
  Bytes open_record;
  {
    std::lock_guard lock(s.mutex);
    auto opened = s.engine.open(request);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    entry = s.add_reader(opened->first);
    open_record = std::move(opened->second);
  }
  Stream stream(owner_, std::move(entry));
  // Registered before OPEN leaves, so an immediate answer finds its stream.
  auto sent = co_await s.send_record(std::move(open_record));
  if (!sent) co_return std::unexpected(sent.error());
  co_return stream;
}

asio::awaitable<std::expected<void, MuxError>> Connection::send_control(ByteSpan frame) {
  auto record = frame::encode_frame_record(0, frame::flag::data, frame);
  if (!record) co_return std::unexpected(MuxError::mux(record.error()));
  co_return co_await state().send_record(std::move(*record));
}

// recv_control and accept leave what is queued when cancelled, as
// Stream::read does.
asio::awaitable<std::optional<Bytes>> Connection::recv_control() {
  auto& s = state();
  for (;;) {
    const auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    {
      std::lock_guard lock(s.mutex);
      if (auto payload = s.engine.take_control()) co_return payload;
      if (s.engine.stopped()) co_return std::nullopt;
    }
    co_await s.control_ready.wait();
  }
}

asio::awaitable<std::optional<AcceptedStream>> Connection::accept() {
  auto& s = state();
  for (;;) {
    const auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    {
      std::lock_guard lock(s.mutex);
      if (auto accepted = s.engine.take_accepted()) {
        auto entry = s.add_reader(accepted->stream_id);
        // Items that arrived before the accept are already queued.
        if (s.engine.stopped()) entry->readable.close();
        co_return AcceptedStream{Stream(owner_, std::move(entry)), std::move(accepted->open_payload)};
      }
      if (s.engine.stopped()) co_return std::nullopt;
    }
    co_await s.accept_ready.wait();
  }
}

bool Connection::alive() const { return state().alive.load(); }

std::uint32_t Connection::active_streams() const {
  std::lock_guard lock(state().mutex);
  return state().engine.active_streams();
}

std::optional<MuxError> Connection::stop_reason() const {
  std::lock_guard lock(state().mutex);
  return state().engine.stop_reason();
}

void Connection::close() { state().stop_from_any_thread(MuxError::closed()); }

}  // namespace vrax::mux
