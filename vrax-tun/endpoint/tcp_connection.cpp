#include "vrax-tun/endpoint/tcp_connection.hpp"

#include <algorithm>
#include <utility>

namespace vrax::tun {

namespace {

// max_window_shift: larger shifts from the application are taken as 8.
constexpr std::uint8_t max_window_shift = 8;
// min_peer_mss keeps an absurd MSS option (0 included) from cutting the
// data into empty segments that would never move the stream on.
constexpr std::uint16_t min_peer_mss = 64;
// max_send_window caps what is in flight whatever window the application shows.
constexpr std::size_t max_send_window = 16 * 1024 * 1024;

std::int32_t seq_diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }
bool seq_after(std::uint32_t a, std::uint32_t b) { return seq_diff(a, b) > 0; }

}  // namespace

std::string_view to_string(TcpState state) {
  switch (state) {
    case TcpState::SynReceived: return "SYN-RECEIVED";
    case TcpState::Established: return "ESTABLISHED";
    case TcpState::Linger: return "LINGER";
    case TcpState::Closed: return "CLOSED";
  }
  return "unknown state";
}

TcpConnection::TcpConnection(ConnectionId id, const TcpSegment& syn, std::uint32_t initial_seq,
                             const EndpointConfig& config, Instant now, EndpointOutput& out)
    : id_(id),
      config_(config),
      mss_(own_mss(config.mtu)),
      shift_(std::min(syn.window_shift.value_or(0), max_window_shift)),
      iss_(initial_seq),
      snd_nxt_(initial_seq + 1),
      snd_una_(initial_seq),
      rcv_nxt_(syn.seq + 1),
      peer_window_(syn.window),  // a SYN's window is never scaled
      handshake_deadline_(now + config.handshake_limit) {
  if (syn.mss) mss_ = std::min(mss_, std::max(*syn.mss, min_peer_mss));
  const auto room = receive_room();
  auto packet = build_tcp_segment({.key = id_.key.reversed(),
                                   .seq = iss_,
                                   .ack = rcv_nxt_,
                                   .flags = tcp_flags::syn | tcp_flags::ack,
                                   .window = static_cast<std::uint16_t>(std::min<std::size_t>(room, 0xFFFF)),
                                   .mss = mss_,
                                   .window_shift = shift_ != 0 ? std::optional(shift_) : std::nullopt});
  if (packet) out.packets.push_back({std::move(*packet)});
  advertised_room_ = room;
}

void TcpConnection::on_segment(const TcpSegment& segment, Instant now, EndpointOutput& out) {
  if (state_ == TcpState::Closed || segment.has(tcp_flags::syn)) return;
  if (segment.has(tcp_flags::ack)) process_ack(segment, now, out);
  if (state_ == TcpState::SynReceived) {
    if (!segment.has(tcp_flags::ack)) return;
    state_ = TcpState::Established;
    tick_origin_ = now;
    out.events.push_back({id_, TcpEventKind::Established});
  }
  take_data(segment, out);
  flush(now, out);
  maybe_linger(now);
}

void TcpConnection::process_ack(const TcpSegment& segment, Instant now, EndpointOutput& out) {
  const auto ack = segment.ack;
  if (seq_after(ack, snd_nxt_)) {
    // Acknowledges what was never sent: ignored.
  } else if (seq_after(ack, snd_una_)) {
    snd_una_ = ack;
    duplicate_acks_ = 0;
    while (!retransmit_queue_.empty() && !seq_after(retransmit_queue_.front().end, ack)) {
      in_flight_ -= retransmit_queue_.front().end - retransmit_queue_.front().seq;
      retransmit_queue_.pop_front();
    }
    if (write_refused_ && write_room() > 0) {
      write_refused_ = false;
      out.events.push_back({id_, TcpEventKind::Writable});
    }
  } else if (ack == snd_una_ && !retransmit_queue_.empty()) {
    if (duplicate_acks_ == 2) {
      duplicate_acks_ = 0;
      auto& oldest = retransmit_queue_.front();
      send(oldest.seq, oldest.flags, oldest.payload, out);
      oldest.sent = now;
    } else if (duplicate_acks_ < 255) {
      ++duplicate_acks_;
    }
  }
  peer_window_ = std::size_t{segment.window} << shift_;
}

void TcpConnection::take_data(const TcpSegment& segment, EndpointOutput& out) {
  const auto len = segment.payload.size();
  const bool fin = segment.has(tcp_flags::fin);
  // A bare acknowledgement is not answered, or the application would take
  // the answers for duplicate acknowledgements; one from before rcv_nxt (a
  // window probe or keep-alive) is.
  if (len == 0 && !fin) {
    if (segment.seq != rcv_nxt_) send_ack(out);
    return;
  }
  const auto d = seq_diff(rcv_nxt_, segment.seq);
  if (d < 0) {  // a gap: nothing out of order is kept
    send_ack(out);
    return;
  }
  const auto skip = static_cast<std::size_t>(d);
  if (skip < len && !peer_fin_ && discard_) {
    rcv_nxt_ += static_cast<std::uint32_t>(len - skip);
  } else if (skip < len && !peer_fin_) {
    const auto take = std::min(len - skip, receive_room());
    if (take > 0) {
      const auto fresh = segment.payload.subspan(skip, take);
      received_.emplace_back(fresh.begin(), fresh.end());
      received_bytes_ += take;
      rcv_nxt_ += static_cast<std::uint32_t>(take);
      out.events.push_back({id_, TcpEventKind::Readable});
    }
  }
  if (fin && !peer_fin_ && segment.seq + static_cast<std::uint32_t>(len) == rcv_nxt_) {
    rcv_nxt_ += 1;
    peer_fin_ = true;
    out.events.push_back({id_, TcpEventKind::PeerClosed});
  }
  send_ack(out);
}

std::size_t TcpConnection::next_packet_len() const {
  // One segment may always go, however small the window.
  const auto one = std::min<std::size_t>(mss_, unsent_.front().size() - unsent_offset_);
  const bool one_fits = in_flight_ + one <= std::min(std::max(peer_window_, one), max_send_window);
  if (!config_.super_segments) return one_fits ? one : 0;
  // A super-segment may run on into the next writes' bytes; it carries what
  // the segments one at a time would have: whole segments up to the window.
  const auto cap = std::min(peer_window_, max_send_window);
  const auto room = cap > in_flight_ ? cap - in_flight_ : 0;
  const auto largest = (max_packet_len - ipv4_header_len - tcp_header_len) / mss_ * mss_;
  const auto want = std::min(unsent_bytes_, largest);
  if (want <= room) return want;
  if (room >= mss_) return room / mss_ * mss_;
  return one_fits ? one : 0;
}

void TcpConnection::flush(Instant now, EndpointOutput& out) {
  if (state_ != TcpState::Established) return;
  while (!unsent_.empty()) {
    const auto len = next_packet_len();
    if (len == 0) break;
    Bytes payload;
    payload.reserve(len);
    // PSH marks a packet that ends where one of the relay's writes ends.
    bool at_write_end = false;
    while (payload.size() < len) {
      const auto& chunk = unsent_.front();
      const auto take = std::min(len - payload.size(), chunk.size() - unsent_offset_);
      const auto at = chunk.begin() + static_cast<std::ptrdiff_t>(unsent_offset_);
      payload.insert(payload.end(), at, at + static_cast<std::ptrdiff_t>(take));
      unsent_offset_ += take;
      at_write_end = unsent_offset_ == chunk.size();
      if (at_write_end) {
        unsent_.pop_front();
        unsent_offset_ = 0;
      }
    }
    const std::uint8_t flags = tcp_flags::ack | (at_write_end ? tcp_flags::psh : 0);
    send(snd_nxt_, flags, payload, out);
    const auto seq = snd_nxt_;
    snd_nxt_ += static_cast<std::uint32_t>(len);
    retransmit_queue_.push_back({seq, snd_nxt_, flags, std::move(payload), now});
    in_flight_ += len;
    unsent_bytes_ -= len;
  }
  if (unsent_.empty() && shutdown_requested_ && !fin_sent_) {
    const std::uint8_t flags = tcp_flags::fin | tcp_flags::ack;
    send(snd_nxt_, flags, {}, out);
    retransmit_queue_.push_back({snd_nxt_, snd_nxt_ + 1, flags, {}, now});
    snd_nxt_ += 1;
    in_flight_ += 1;
    fin_sent_ = true;
  }
}

void TcpConnection::maybe_linger(Instant now) {
  if (state_ == TcpState::Established && fin_sent_ && read_closed()) {
    state_ = TcpState::Linger;
    linger_deadline_ = now + config_.linger;
  }
}

void TcpConnection::send(std::uint32_t seq, std::uint8_t flags, ByteSpan payload, EndpointOutput& out) {
  // More than one segment's payload goes as a super-segment, retransmissions
  // included; the device then completes the checksums of the segments.
  const bool super_segment = payload.size() > mss_;
  auto packet = build_tcp_segment({.key = id_.key.reversed(),
                                   .seq = seq,
                                   .ack = rcv_nxt_,
                                   .flags = flags,
                                   .window = window_field(),
                                   .payload = payload,
                                   .partial_checksum = super_segment});
  if (packet) out.packets.push_back({std::move(*packet), super_segment ? mss_ : std::uint16_t{0}});
  advertised_room_ = receive_room();
}

std::uint16_t TcpConnection::window_field() const {
  return static_cast<std::uint16_t>(std::min<std::size_t>(receive_room() >> shift_, 0xFFFF));
}

Instant TcpConnection::next_retransmit_tick() const {
  // Ticks fall on a fixed grid from the handshake's end; the first one at
  // least an interval after the oldest segment was last sent resends it.
  const std::chrono::steady_clock::duration interval = config_.retransmit_interval;
  const auto since = retransmit_queue_.front().sent + interval - tick_origin_;
  const auto ticks = std::max<std::int64_t>(1, (since.count() + interval.count() - 1) / interval.count());
  return tick_origin_ + ticks * interval;
}

void TcpConnection::poll(Instant now, EndpointOutput& out) {
  if (state_ == TcpState::SynReceived) {
    if (now >= handshake_deadline_) {
      state_ = TcpState::Closed;
      timed_out_ = true;
    }
    return;
  }
  if (state_ == TcpState::Closed) return;
  if (!retransmit_queue_.empty() && now >= next_retransmit_tick()) {
    auto& oldest = retransmit_queue_.front();
    send(oldest.seq, oldest.flags, oldest.payload, out);
    oldest.sent = now;
  }
  if (state_ == TcpState::Linger && now >= linger_deadline_) state_ = TcpState::Closed;
}

std::optional<Instant> TcpConnection::poll_at() const {
  switch (state_) {
    case TcpState::SynReceived: return handshake_deadline_;
    case TcpState::Closed: return std::nullopt;
    case TcpState::Established:
    case TcpState::Linger: break;
  }
  std::optional<Instant> at;
  if (!retransmit_queue_.empty()) at = next_retransmit_tick();
  if (state_ == TcpState::Linger) at = at ? std::min(*at, linger_deadline_) : linger_deadline_;
  return at;
}

std::optional<Bytes> TcpConnection::read(Instant now, EndpointOutput& out) {
  if (received_.empty()) return std::nullopt;
  Bytes chunk = std::move(received_.front());
  received_.pop_front();
  received_bytes_ -= chunk.size();
  // Once the window was shut below half, announce that it opened again, or
  // the application would wait for its own window probes.
  const auto half = config_.relay_queue_limit / 2;
  if (state_ == TcpState::Established && !peer_fin_ && advertised_room_ < half && receive_room() >= half) send_ack(out);
  maybe_linger(now);
  return chunk;
}

std::size_t TcpConnection::write_room() const {
  return config_.send_queue_limit - std::min(config_.send_queue_limit, unsent_bytes_ + in_flight_);
}

std::size_t TcpConnection::write(ByteSpan data, Instant now, EndpointOutput& out) {
  if (shutdown_requested_ || state_ == TcpState::Closed || data.empty()) return 0;
  const auto take = std::min(data.size(), write_room());
  if (take < data.size()) write_refused_ = true;
  if (take == 0) return 0;
  unsent_.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  unsent_bytes_ += take;
  flush(now, out);
  return take;
}

void TcpConnection::close(Instant now, EndpointOutput& out) {
  if (state_ == TcpState::Closed) return;
  discard_ = true;
  received_.clear();
  received_bytes_ = 0;
  // A window shut by the unread bytes opens again; the FIN below carries
  // the update when it can go at once.
  const bool fin_now = unsent_.empty() && !shutdown_requested_;
  if (state_ == TcpState::Established && !peer_fin_ && !fin_now && advertised_room_ < receive_room()) send_ack(out);
  shutdown_write(now, out);
  maybe_linger(now);
}

void TcpConnection::shutdown_write(Instant now, EndpointOutput& out) {
  if (shutdown_requested_ || state_ == TcpState::Closed) return;
  shutdown_requested_ = true;
  flush(now, out);
  maybe_linger(now);
}

}  // namespace vrax::tun
