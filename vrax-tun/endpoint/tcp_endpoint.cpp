/*
 * Routes segments, relay calls and expired timers to the connection they belong to, and keeps the
 * table, the half-open count, the SYN-order queue and the deadline heap in step. A call that runs
 * a connection ends in finish_call, which either reports and erases a closed connection or files
 * its next deadline. The queue and the heap hold ids rather than iterators, so their entries may
 * go stale; they are checked through lookup before use, and compact rebuilds either one when it
 * grows too long.
 */
#include "vrax-tun/endpoint/tcp_endpoint.hpp"

#include <utility>

#include "vrax-tun/endpoint/initial_sequence.hpp"

namespace vrax::tun {

TcpEndpoint::TcpEndpoint(EndpointConfig config, std::uint64_t hash_seed)
    : config_(config), table_(0, FlowKeyHash{hash_seed}) {}

void TcpEndpoint::on_segment(const TcpSegment& segment, Instant now, std::int64_t unix_us, EndpointOutput& out) {
  auto it = table_.find(segment.key);
  // Tested before SYN, so a segment carrying both flags never opens a connection. For an unknown
  // key it does nothing.
  if (segment.has(tcp_flags::rst)) {
    if (it != table_.end()) remove(it, TcpEventKind::Reset, out);
    return;
  }
  if (segment.has(tcp_flags::syn) && !segment.has(tcp_flags::ack)) {
    // A new SYN, the application's retransmission included, replaces what
    // the key had.
    if (it != table_.end()) remove(it, TcpEventKind::Reset, out);
    accept(segment, now, unix_us, out);
    return;
  }
  if (it == table_.end()) return;
  // Read before the call, because the connection may leave SynReceived during it and finish_call
  // needs both states to correct the count.
  const bool was_half_open = it->second.connection->state() == TcpState::SynReceived;
  it->second.connection->on_segment(segment, now, out);
  finish_call(it, was_half_open, out);
}

void TcpEndpoint::accept(const TcpSegment& syn, Instant now, std::int64_t unix_us, EndpointOutput& out) {
  if (half_open_count_ >= config_.max_half_open) evict_oldest_half_open(out);
  // A table full of established connections drops the SYN; the application
  // tries again later.
  if (table_.size() >= config_.max_connections && !evict_oldest_half_open(out)) return;
  // The serial tells apart successive connections on the same key: a relay still holding the old
  // id misses in lookup instead of reaching the successor.
  const ConnectionId id{syn.key, next_serial_++};
  auto connection =
      std::make_unique<TcpConnection>(id, syn, initial_sequence_number(unix_us, syn.key), config_, now, out);
  out.events.push_back({id, TcpEventKind::Accepted});
  // on_segment has already removed any entry for this key, so emplace inserts. The empty deadline
  // makes schedule push whatever the connection first asks for.
  auto [it, inserted] = table_.emplace(syn.key, Entry{std::move(connection), std::nullopt});
  ++half_open_count_;
  half_open_order_.push_back(id);
  schedule(it->second);
  compact();
}

TcpEndpoint::Table::iterator TcpEndpoint::lookup(const ConnectionId& id) {
  auto it = table_.find(id.key);
  if (it == table_.end() || it->second.connection->id() != id) return table_.end();
  return it;
}

// The iterator must not be used afterwards, since a closed connection is destroyed here. A
// connection that went straight from SynReceived to Closed still lowers the count, because that
// test comes first.
void TcpEndpoint::finish_call(Table::iterator it, bool was_half_open, EndpointOutput& out) {
  const auto& connection = *it->second.connection;
  if (was_half_open && connection.state() != TcpState::SynReceived) --half_open_count_;
  if (connection.state() == TcpState::Closed) {
    const auto kind = connection.timed_out() ? TcpEventKind::TimedOut : TcpEventKind::Closed;
    out.events.push_back({connection.id(), kind});
    table_.erase(it);
    return;
  }
  schedule(it->second);
}

void TcpEndpoint::remove(Table::iterator it, TcpEventKind kind, EndpointOutput& out) {
  if (it->second.connection->state() == TcpState::SynReceived) --half_open_count_;
  out.events.push_back({it->second.connection->id(), kind});
  table_.erase(it);
}

// Pops ids until one is still half-open, discarding stale ones on the way. With A established, B
// removed and C half-open, all three are popped and C is reset. False means the queue held no
// half-open connection.
bool TcpEndpoint::evict_oldest_half_open(EndpointOutput& out) {
  while (!half_open_order_.empty()) {
    const auto id = half_open_order_.front();
    half_open_order_.pop_front();
    auto it = lookup(id);
    if (it != table_.end() && it->second.connection->state() == TcpState::SynReceived) {
      remove(it, TcpEventKind::Reset, out);
      return true;
    }
  }
  return false;
}

// Pushes only a changed deadline and leaves the old heap entry in place. If the deadline moves
// from 100 to 300, the entry for 100 no longer equals scheduled and is skipped when it surfaces.
void TcpEndpoint::schedule(Entry& entry) {
  const auto at = entry.connection->poll_at();
  if (at && at != entry.scheduled) deadlines_.push({*at, entry.connection->id()});
  entry.scheduled = at;
}

void TcpEndpoint::compact() {
  // Stale entries are dropped lazily; these rebuilds keep both lists within
  // a constant factor of what is live.
  if (half_open_order_.size() > 2 * config_.max_half_open + 64) {
    std::deque<ConnectionId> live;
    for (const auto& id : half_open_order_) {
      auto it = lookup(id);
      if (it != table_.end() && it->second.connection->state() == TcpState::SynReceived) live.push_back(id);
    }
    half_open_order_ = std::move(live);
  }
  // The table holds at most one deadline per connection, so rebuilding from it drops every stale
  // or duplicate entry. With 100 connections the rebuild starts at 265 entries and leaves at most
  // 100; the constant 64 spares small tables frequent rebuilds.
  if (deadlines_.size() > 2 * table_.size() + 64) {
    std::vector<Deadline> live;
    for (const auto& [key, entry] : table_)
      if (entry.scheduled) live.push_back({*entry.scheduled, entry.connection->id()});
    deadlines_ = decltype(deadlines_)(std::greater<>{}, std::move(live));
  }
}

void TcpEndpoint::poll(Instant now, EndpointOutput& out) {
  // Due connections are collected before any runs, so one whose next deadline is again not after
  // now waits for the next poll instead of looping here.
  std::vector<ConnectionId> due;
  while (!deadlines_.empty() && deadlines_.top().at <= now) {
    const auto top = deadlines_.top();
    deadlines_.pop();
    auto it = lookup(top.id);
    if (it == table_.end() || it->second.scheduled != top.at) continue;
    // The heap entry is gone, so the field is cleared too; otherwise schedule would take an
    // unchanged deadline as already filed. It also makes a duplicate entry fail the test above.
    it->second.scheduled.reset();
    due.push_back(top.id);
  }
  for (const auto& id : due) {
    auto it = lookup(id);
    if (it == table_.end()) continue;
    const bool was_half_open = it->second.connection->state() == TcpState::SynReceived;
    it->second.connection->poll(now, out);
    finish_call(it, was_half_open, out);
  }
  compact();
}

// Discards stale tops until a live one is found, which stays on the heap for poll to take.
std::optional<Instant> TcpEndpoint::poll_at() {
  while (!deadlines_.empty()) {
    const auto& top = deadlines_.top();
    auto it = lookup(top.id);
    if (it != table_.end() && it->second.scheduled == top.at) return top.at;
    deadlines_.pop();
  }
  return std::nullopt;
}

std::optional<Bytes> TcpEndpoint::read(const ConnectionId& id, Instant now, EndpointOutput& out) {
  auto it = lookup(id);
  if (it == table_.end()) return std::nullopt;
  auto chunk = it->second.connection->read(now, out);
  finish_call(it, false, out);
  return chunk;
}

bool TcpEndpoint::read_closed(const ConnectionId& id) const {
  auto it = table_.find(id.key);
  // The same id test as lookup, repeated because lookup is not const.
  if (it == table_.end() || it->second.connection->id() != id) return true;
  return it->second.connection->read_closed();
}

std::size_t TcpEndpoint::write(const ConnectionId& id, ByteSpan data, Instant now, EndpointOutput& out) {
  auto it = lookup(id);
  if (it == table_.end()) return 0;
  const auto n = it->second.connection->write(data, now, out);
  finish_call(it, false, out);
  return n;
}

void TcpEndpoint::shutdown_write(const ConnectionId& id, Instant now, EndpointOutput& out) {
  auto it = lookup(id);
  if (it == table_.end()) return;
  it->second.connection->shutdown_write(now, out);
  finish_call(it, false, out);
}

void TcpEndpoint::close(const ConnectionId& id, Instant now, EndpointOutput& out) {
  auto it = lookup(id);
  if (it == table_.end()) return;
  it->second.connection->close(now, out);
  finish_call(it, false, out);
}

// Matches by key alone, whatever the serial. The pointer is valid only until that connection is
// removed, which a later segment, poll or relay call can do.
const TcpConnection* TcpEndpoint::find(const FlowKey& key) const {
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : it->second.connection.get();
}

}  // namespace vrax::tun
