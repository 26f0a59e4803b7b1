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
#include "vrax-cloak/mux/async_queue.hpp"
#include "vrax-cloak/mux/stream_inbox.hpp"

namespace vrax::mux {

namespace detail {

namespace {
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::uint64_t max_stream_id = 0xffffffff;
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

struct StreamEntry {
  StreamEntry(std::uint32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), inbox(ex) {}
  const std::uint32_t id;
  StreamInbox inbox;
  std::atomic<bool> fin_sent{false};
};

struct AcceptedEntry {
  std::shared_ptr<StreamEntry> entry;
  Bytes open_payload;
};

// The outgoing queue carries finished cloak records; an empty record tells
// the writer that no handle is left.
using OutgoingChannel = asio::experimental::concurrent_channel<void(asio::error_code, Bytes)>;
constexpr std::size_t max_write_batch = 256 * 1024;

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  ConnectionState(const asio::any_io_executor& ex, std::unique_ptr<cloak::ByteStream> stream, MuxSettings s)
      : settings(s),
        strand(asio::make_strand(ex)),
        transport(std::move(stream)),
        outgoing(strand, s.outgoing_capacity),
        control_inbox(strand, s.control_inbox_capacity),
        accept_inbox(strand, s.accept_inbox_capacity),
        keepalive_timer(strand),
        next_stream_id(s.role == Role::Client ? 1 : 2),
        // Registered after the channel service, so it shuts down before it.
        context(asio::use_service<ContextShutdown>(asio::query(ex, asio::execution::context))) {}

  const MuxSettings settings;
  const asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<cloak::ByteStream> transport;
  OutgoingChannel outgoing;
  AsyncQueue<Bytes> control_inbox;
  AsyncQueue<AcceptedEntry> accept_inbox;
  asio::steady_timer keepalive_timer;  // strand only

  std::mutex table_mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamEntry>> streams;

  std::mutex id_mutex;
  std::uint64_t next_stream_id;

  std::atomic<std::uint32_t> active{0};
  WindowCounter connection_window;
  std::atomic<bool> alive{true};

  mutable std::mutex reason_mutex;
  std::optional<MuxError> reason;

  const ContextShutdown& context;

  // --- stream bookkeeping (any thread) ---

  bool reserve_slot() {
    auto current = active.load();
    do {
      if (current >= settings.stream_limit) return false;
    } while (!active.compare_exchange_weak(current, current + 1));
    return true;
  }
  void release_slot() {
    auto current = active.load();
    while (current != 0 && !active.compare_exchange_weak(current, current - 1)) {
    }
  }

  // allocate_id: ids advance by 2; once past the last id the connection opens
  // no more streams rather than reuse one.
  std::optional<std::uint32_t> allocate_id() {
    std::lock_guard lock(id_mutex);
    if (next_stream_id > max_stream_id) return std::nullopt;
    const auto id = static_cast<std::uint32_t>(next_stream_id);
    next_stream_id += 2;
    return id;
  }

  void register_stream(const std::shared_ptr<StreamEntry>& entry) {
    std::lock_guard lock(table_mutex);
    streams[entry->id] = entry;
  }
  void unregister_stream(const StreamEntry& entry) {
    std::lock_guard lock(table_mutex);
    auto it = streams.find(entry.id);
    if (it != streams.end() && it->second.get() == &entry) streams.erase(it);
  }
  std::shared_ptr<StreamEntry> find_stream(std::uint32_t id) {
    std::lock_guard lock(table_mutex);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  bool still_registered(const StreamEntry& entry) {
    std::lock_guard lock(table_mutex);
    auto it = streams.find(entry.id);
    return it != streams.end() && it->second.get() == &entry;
  }

  void drop_stream(const std::shared_ptr<StreamEntry>& entry) {
    if (!entry->fin_sent.load() && alive.load() && !context.shutting_down()) {
      if (auto record = frame::encode_frame_record(entry->id, frame::flag::reset, {}))
        outgoing.try_send(asio::error_code{}, std::move(*record));
    }
    unregister_stream(*entry);
    release_slot();
    entry->inbox.discard(connection_window);
  }

  asio::awaitable<std::expected<void, MuxError>> send_record(Bytes record) {
    if (!alive.load()) co_return std::unexpected(MuxError::closed());
    auto [ec] = co_await outgoing.async_send(asio::error_code{}, std::move(record), nothrow);
    if (ec) co_return std::unexpected(MuxError::closed());
    co_return std::expected<void, MuxError>{};
  }

  // --- dispatcher (strand only) ---

  void stop(MuxError why) {
    if (!alive.exchange(false)) return;
    {
      std::lock_guard lock(reason_mutex);
      reason = std::move(why);
    }
    transport->close();
    outgoing.close();
    keepalive_timer.cancel();
    control_inbox.close();
    accept_inbox.close();
    std::unordered_map<std::uint32_t, std::shared_ptr<StreamEntry>> gone;
    {
      std::lock_guard lock(table_mutex);
      gone.swap(streams);
    }
    for (auto& [id, entry] : gone) entry->inbox.connection_closed();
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
  // system call for several records instead of one each.
  asio::awaitable<void> run_writer() {
    for (;;) {
      auto [ec, record] = co_await outgoing.async_receive(nothrow);
      if (ec) break;
      bool closing = record.empty();
      bool channel_ended = false;
      Bytes batch = std::move(record);
      while (!closing && !channel_ended && batch.size() < max_write_batch) {
        const bool took = outgoing.try_receive([&](asio::error_code more_ec, Bytes more) {
          if (more_ec) channel_ended = true;
          else if (more.empty()) closing = true;
          else batch.insert(batch.end(), more.begin(), more.end());
        });
        if (!took) break;
      }
      if (!batch.empty()) {
        auto written = co_await transport->write_all(batch);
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
    }
  }

  asio::awaitable<void> run_keepalive() {
    const auto keepalive = *frame::encode_frame_record(0, frame::flag::data, {});
    auto next_tick = std::chrono::steady_clock::now() + settings.keepalive_interval;
    while (alive.load()) {
      keepalive_timer.expires_at(next_tick);
      co_await keepalive_timer.async_wait(nothrow);
      if (!alive.load()) break;
      auto [ec] = co_await outgoing.async_send(asio::error_code{}, Bytes(keepalive), nothrow);
      if (ec) break;
      next_tick += settings.keepalive_interval;
    }
  }

  asio::awaitable<std::expected<void, MuxError>> read_exact(std::span<std::uint8_t> into) {
    auto got = co_await transport->read_exact(into);
    if (!got)
      co_return std::unexpected(MuxError::transport("transport I/O: " + got.error().to_string(), got.error().code));
    co_return std::expected<void, MuxError>{};
  }

  // read_frame reads one cloak record straight into header and payload, so
  // the payload is delivered without another copy.
  asio::awaitable<std::expected<std::pair<std::array<std::uint8_t, frame::mux_header_len>, Bytes>, MuxError>>
  read_frame() {
    std::array<std::uint8_t, frame::cloak_header_len> cloak_header{};
    if (auto got = co_await read_exact(cloak_header); !got) co_return std::unexpected(got.error());
    auto header = frame::parse_cloak_header(cloak_header);
    if (!header) co_return std::unexpected(MuxError::transport("record framing: " + header.error().to_string()));
    if (header->frame_len < frame::mux_header_len) co_return std::unexpected(MuxError::short_frame());

    std::array<std::uint8_t, frame::mux_header_len> mux_header{};
    if (auto got = co_await read_exact(mux_header); !got) co_return std::unexpected(got.error());
    const std::uint32_t length = load_be32(mux_header, 5);
    if (length != header->frame_len - frame::mux_header_len) co_return std::unexpected(MuxError::length_mismatch());

    auto payload = co_await transport->read_bytes(length);
    if (!payload)
      co_return std::unexpected(
          MuxError::transport("transport I/O: " + payload.error().to_string(), payload.error().code));
    if (header->padding_len != 0) {
      Bytes padding(header->padding_len);
      if (auto got = co_await read_exact(padding); !got) co_return std::unexpected(got.error());
    }
    co_return std::pair{mux_header, std::move(*payload)};
  }

  asio::awaitable<void> run_reader() {
    while (alive.load()) {
      auto frame = co_await read_frame();
      if (!frame) {
        stop(std::move(frame.error()));
        break;
      }
      const auto& [header, payload] = *frame;
      auto routed = co_await route(load_be32(header, 0), header[4], std::move(frame->second));
      if (!routed) {
        stop(std::move(routed.error()));
        break;
      }
    }
  }

  asio::awaitable<std::expected<void, MuxError>> send_reset(std::uint32_t stream_id) {
    auto [ec] = co_await outgoing.async_send(asio::error_code{},
                                             *frame::encode_frame_record(stream_id, frame::flag::reset, {}), nothrow);
    if (ec) co_return std::unexpected(MuxError::closed());
    co_return std::expected<void, MuxError>{};
  }

  asio::awaitable<std::expected<void, MuxError>> route(std::uint32_t stream_id, std::uint8_t flags, Bytes payload) {
    if (stream_id == 0) {
      // Empty DATA is the keep-alive. A full inbox drops the frame: the
      // streams must not wait on an unread control channel.
      if ((flags & frame::flag::data) && !payload.empty()) control_inbox.try_push(std::move(payload));
      co_return std::expected<void, MuxError>{};
    }
    if (flags & frame::flag::open) co_return co_await accept_open(stream_id, std::move(payload));

    auto entry = find_stream(stream_id);
    if (!entry) co_return std::expected<void, MuxError>{};
    if (flags & frame::flag::reset) {
      entry->inbox.push_reset();
      co_return std::expected<void, MuxError>{};
    }
    // An empty DATA is delivered too: the server confirms a connected stream
    // with one, and HTTP CONNECT waits for that first item.
    if ((flags & frame::flag::data) && (!payload.empty() || entry->inbox.first_item_pending())) {
      std::optional<asio::steady_timer> retry;  // made only when a window is full
      for (;;) {
        const auto pushed = entry->inbox.push_data(std::move(payload), connection_window, settings.stream_window,
                                                   settings.connection_window);
        if (pushed != StreamInbox::PushResult::WindowFull) break;
        if (!still_registered(*entry)) break;
        if (!retry) retry.emplace(strand);
        retry->expires_after(settings.window_retry);
        co_await retry->async_wait(nothrow);
        if (!alive.load()) co_return std::expected<void, MuxError>{};
      }
    }
    if (flags & frame::flag::fin) entry->inbox.push_end();
    co_return std::expected<void, MuxError>{};
  }

  asio::awaitable<std::expected<void, MuxError>> accept_open(std::uint32_t stream_id, Bytes payload) {
    if (!settings.accept_peer_streams || !reserve_slot()) co_return co_await send_reset(stream_id);
    auto entry = std::make_shared<StreamEntry>(stream_id, strand);
    register_stream(entry);
    if (!accept_inbox.try_push(AcceptedEntry{entry, std::move(payload)})) {
      unregister_stream(*entry);
      release_slot();
      co_return co_await send_reset(stream_id);
    }
    co_return std::expected<void, MuxError>{};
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

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

StreamRead to_stream_read(detail::InboundItem item) {
  switch (item.kind) {
    case detail::InboundKind::Data: return {StreamRead::Kind::Data, std::move(item.data)};
    case detail::InboundKind::End: return {StreamRead::Kind::End, {}};
    case detail::InboundKind::Reset: return {StreamRead::Kind::Reset, {}};
    case detail::InboundKind::Closed: break;
  }
  return {StreamRead::Kind::Closed, {}};
}

}  // namespace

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
  if (entry_) owner_->state->drop_stream(entry_);
  entry_.reset();
  owner_.reset();
}

std::uint32_t Stream::id() const { return entry_->id; }

asio::awaitable<StreamRead> Stream::read() {
  co_return to_stream_read(co_await entry_->inbox.pop(owner_->state->connection_window));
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
  if (entry_->fin_sent.exchange(true)) co_return std::expected<void, MuxError>{};
  co_return co_await owner_->state->send_record(*frame::encode_frame_record(entry_->id, frame::flag::fin, {}));
}

StreamBacklog Stream::backlog() const {
  const auto b = entry_->inbox.backlog();
  return {.items = b.items, .buffer_bytes = b.buffer_bytes, .charged = b.charged};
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
  if (request.size() > frame::max_record_payload)
    co_return std::unexpected(MuxError::mux(frame::CodecError::payload_too_large(request.size())));
  if (!s.reserve_slot()) co_return std::unexpected(MuxError::too_many_streams());
  const auto id = s.allocate_id();
  if (!id) {
    s.release_slot();
    co_return std::unexpected(MuxError::too_many_streams());
  }
  auto entry = std::make_shared<detail::StreamEntry>(*id, s.strand);
  s.register_stream(entry);
  Stream stream(owner_, entry);
  // Registered before OPEN leaves, so an immediate answer finds its stream.
  auto sent = co_await s.send_record(*frame::encode_frame_record(*id, frame::flag::open, request));
  if (!sent) co_return std::unexpected(sent.error());
  co_return stream;
}

asio::awaitable<std::expected<void, MuxError>> Connection::send_control(ByteSpan frame) {
  auto record = frame::encode_frame_record(0, frame::flag::data, frame);
  if (!record) co_return std::unexpected(MuxError::mux(record.error()));
  co_return co_await state().send_record(std::move(*record));
}

asio::awaitable<std::optional<Bytes>> Connection::recv_control() { return state().control_inbox.pop(); }

asio::awaitable<std::optional<AcceptedStream>> Connection::accept() {
  auto accepted = co_await state().accept_inbox.pop();
  if (!accepted) co_return std::nullopt;
  co_return AcceptedStream{Stream(owner_, std::move(accepted->entry)), std::move(accepted->open_payload)};
}

bool Connection::alive() const { return state().alive.load(); }

std::uint32_t Connection::active_streams() const { return state().active.load(); }

std::optional<MuxError> Connection::stop_reason() const {
  std::lock_guard lock(state().reason_mutex);
  return state().reason;
}

void Connection::close() { state().stop_from_any_thread(MuxError::closed()); }

}  // namespace vrax::mux
