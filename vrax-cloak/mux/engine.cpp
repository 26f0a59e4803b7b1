#include "vrax-cloak/mux/engine.hpp"

#include <utility>

#include "vrax-cloak/frame/cloak_record.hpp"

namespace vrax::mux {

namespace {

constexpr std::uint64_t max_stream_id = 0xffffffff;

Bytes record(std::uint32_t stream_id, std::uint8_t flags) { return *frame::encode_frame_record(stream_id, flags, {}); }

bool has_room(std::size_t queued, std::size_t capacity) { return capacity == 0 || queued < capacity; }

}  // namespace

Engine::Engine(const MuxSettings& settings, Clock::time_point now)
    : settings_(settings),
      next_stream_id_(settings.role == Role::Client ? 1 : 2),
      next_keepalive_(now + settings.keepalive_interval) {}

std::expected<std::size_t, MuxError> Engine::receive(ByteSpan in) {
  std::size_t used = 0;
  while (used < in.size() && !held_ && !stopped()) {
    auto n = parser_.put(in.subspan(used));
    if (!n) return std::unexpected(std::move(n.error()));
    used += *n;
    if (parser_.done()) on_frame(parser_.take());
  }
  return used;
}

std::expected<void, MuxError> Engine::receive_payload(Bytes payload) {
  if (auto ok = parser_.put_payload(std::move(payload)); !ok) return ok;
  if (parser_.done()) on_frame(parser_.take());
  return {};
}

void Engine::take_output(std::vector<Bytes>& out) {
  out.clear();
  out.swap(output_);
}

void Engine::take_events(std::vector<EngineEvent>& out) {
  out.clear();
  out.swap(events_);
}

void Engine::poll(Clock::time_point now) {
  if (stopped() || now < next_keepalive_) return;
  output_.push_back(record(0, frame::flag::data));
  next_keepalive_ += settings_.keepalive_interval;
}

std::expected<std::pair<std::uint32_t, Bytes>, MuxError> Engine::open(ByteSpan request) {
  if (stopped()) return std::unexpected(MuxError::closed());
  if (request.size() > frame::max_record_payload)
    return std::unexpected(MuxError::mux(frame::CodecError::payload_too_large(request.size())));
  // Once past the last id the connection opens no more streams rather than
  // reuse one.
  if (streams_.size() >= settings_.stream_limit || next_stream_id_ > max_stream_id)
    return std::unexpected(MuxError::too_many_streams());
  const auto id = static_cast<std::uint32_t>(next_stream_id_);
  next_stream_id_ += 2;
  streams_.try_emplace(id);
  return std::pair{id, *frame::encode_frame_record(id, frame::flag::open, request)};
}

std::optional<StreamRead> Engine::take(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return StreamRead{StreamRead::Kind::Closed, {}};
  auto& s = it->second;
  if (s.items.empty()) {
    if (stopped()) return StreamRead{StreamRead::Kind::Closed, {}};
    return std::nullopt;
  }
  StreamRead item = std::move(s.items.front());
  s.items.pop_front();
  if (item.kind == StreamRead::Kind::Data) {
    const std::size_t n = window_charge(item.data);
    s.window -= n;
    connection_window_ -= n;
    retry_held();
  }
  return item;
}

std::optional<Bytes> Engine::shutdown(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.fin_sent) return std::nullopt;
  it->second.fin_sent = true;
  return record(id, frame::flag::fin);
}

std::optional<Bytes> Engine::drop(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  const bool reset = !it->second.fin_sent && !stopped();
  connection_window_ -= it->second.window;
  streams_.erase(it);
  retry_held();
  if (!reset) return std::nullopt;
  return record(id, frame::flag::reset);
}

StreamBacklog Engine::backlog(std::uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return {};
  StreamBacklog out{.items = it->second.items.size(), .charged = it->second.window};
  for (const auto& item : it->second.items) out.buffer_bytes += item.data.capacity();
  return out;
}

std::optional<Bytes> Engine::take_control() {
  if (control_.empty()) return std::nullopt;
  Bytes out = std::move(control_.front());
  control_.pop_front();
  return out;
}

std::optional<AcceptedOpen> Engine::take_accepted() {
  if (accepted_.empty()) return std::nullopt;
  AcceptedOpen out = std::move(accepted_.front());
  accepted_.pop_front();
  return out;
}

void Engine::stop(MuxError why) {
  if (stopped()) return;
  reason_ = std::move(why);
  held_.reset();
  output_.clear();
}

void Engine::on_frame(frame::OwnedMuxFrame f) {
  namespace flag = frame::flag;
  if (f.stream_id == 0) {
    // Empty DATA is the keep-alive. A full queue drops the frame: the
    // streams must not wait on an unread control channel.
    if ((f.flags & flag::data) && !f.payload.empty() && has_room(control_.size(), settings_.control_inbox_capacity)) {
      control_.push_back(std::move(f.payload));
      events_.push_back({EngineEvent::Kind::ControlReady});
    }
    return;
  }
  if (f.flags & flag::open) return on_open(f.stream_id, std::move(f.payload));

  auto it = streams_.find(f.stream_id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  if (f.flags & flag::reset) return push_final(f.stream_id, s, StreamRead::Kind::Reset);
  // An empty DATA is delivered too when it comes first: the server confirms
  // a connected stream with one, and HTTP CONNECT waits for that item.
  if ((f.flags & flag::data) && !s.remote_done && (!f.payload.empty() || !s.delivered_any)) {
    if (!deliver(f.stream_id, s, f.payload)) {
      held_ = std::move(f);
      return;
    }
  }
  if (f.flags & flag::fin) push_final(f.stream_id, s, StreamRead::Kind::End);
}

void Engine::on_open(std::uint32_t id, Bytes payload) {
  // An id still in use is refused like any other OPEN that cannot be taken:
  // the table keeps one state per id.
  if (!settings_.accept_peer_streams || streams_.size() >= settings_.stream_limit || streams_.contains(id) ||
      !has_room(accepted_.size(), settings_.accept_inbox_capacity)) {
    output_.push_back(record(id, frame::flag::reset));
    return;
  }
  streams_.try_emplace(id);
  accepted_.push_back({id, std::move(payload)});
  events_.push_back({EngineEvent::Kind::AcceptReady});
}

bool Engine::deliver(std::uint32_t id, StreamState& s, Bytes& payload) {
  // An empty window takes any frame: one larger than the whole window must
  // still get through.
  const std::size_t n = window_charge(payload);
  if (s.window != 0 && s.window + n > settings_.stream_window) return false;
  if (connection_window_ != 0 && connection_window_ + n > settings_.connection_window) return false;
  s.window += n;
  connection_window_ += n;
  s.delivered_any = true;
  s.items.push_back({StreamRead::Kind::Data, std::move(payload)});
  events_.push_back({EngineEvent::Kind::Readable, id});
  return true;
}

// push_final: the peer's last word on the stream; later frames for it are
// dropped, so a peer cannot grow the queue with them.
void Engine::push_final(std::uint32_t id, StreamState& s, StreamRead::Kind kind) {
  if (s.remote_done) return;
  s.remote_done = true;
  s.items.push_back({kind, {}});
  events_.push_back({EngineEvent::Kind::Readable, id});
}

void Engine::retry_held() {
  if (!held_) return;
  auto it = streams_.find(held_->stream_id);
  if (it != streams_.end()) {
    auto& s = it->second;
    if (!s.remote_done && !deliver(held_->stream_id, s, held_->payload)) return;
    if (held_->flags & frame::flag::fin) push_final(held_->stream_id, s, StreamRead::Kind::End);
  }
  held_.reset();
  events_.push_back({EngineEvent::Kind::Resumed});
}

}  // namespace vrax::mux
