// TcpEndpoint: the table of captured TCP connections, keyed by flow key. The
// ingress side hands it every TCP segment; the relay side reads, writes and
// shuts down by ConnectionId. Sans-I/O like TcpConnection: time comes in as
// arguments, packets and events go out through an EndpointOutput, and
// poll_at() is the next time poll() has work. It never sends a RST.
//
// Memory stays bounded whatever the application does: the table and its
// half-open part are capped, each connection's queues are capped (see
// EndpointConfig), and segments for unknown keys leave no trace.
// Not thread-safe: one task owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "vrax-tun/endpoint/endpoint_config.hpp"
#include "vrax-tun/endpoint/tcp_connection.hpp"
#include "vrax-tun/packet/tcp_segment.hpp"

namespace vrax::tun {

class TcpEndpoint {
 public:
  // hash_seed should be random per process (see FlowKeyHash).
  TcpEndpoint(EndpointConfig config, std::uint64_t hash_seed);
  // Connections keep a reference to the configuration.
  TcpEndpoint(const TcpEndpoint&) = delete;
  TcpEndpoint& operator=(const TcpEndpoint&) = delete;

  // on_segment applies one segment from the application. `unix_us` is the
  // wall-clock time in microseconds since 1970, used for a new connection's
  // initial sequence number.
  void on_segment(const TcpSegment& segment, Instant now, std::int64_t unix_us, EndpointOutput& out);
  // poll runs the timers that are due and removes the connections that ended.
  void poll(Instant now, EndpointOutput& out);
  std::optional<Instant> poll_at();

  // The relay's side. A connection that is gone reads as closed, takes no
  // bytes and ignores a shutdown.
  std::optional<Bytes> read(const ConnectionId& id, Instant now, EndpointOutput& out);
  bool read_closed(const ConnectionId& id) const;
  std::size_t write(const ConnectionId& id, ByteSpan data, Instant now, EndpointOutput& out);
  void shutdown_write(const ConnectionId& id, Instant now, EndpointOutput& out);
  // close: FIN after what was written; the application's data is
  // acknowledged and dropped from now on.
  void close(const ConnectionId& id, Instant now, EndpointOutput& out);

  const TcpConnection* find(const FlowKey& key) const;
  std::size_t size() const { return table_.size(); }
  std::size_t half_open() const { return half_open_count_; }

 private:
  struct Entry {
    std::unique_ptr<TcpConnection> connection;
    std::optional<Instant> scheduled;  // the deadline last put on the heap
  };
  using Table = std::unordered_map<FlowKey, Entry, FlowKeyHash>;
  struct Deadline {
    Instant at;
    ConnectionId id;
    friend bool operator>(const Deadline& a, const Deadline& b) { return a.at > b.at; }
  };

  void accept(const TcpSegment& syn, Instant now, std::int64_t unix_us, EndpointOutput& out);
  Table::iterator lookup(const ConnectionId& id);
  // finish_call removes a connection that closed in the call, or files its
  // next deadline.
  void finish_call(Table::iterator it, bool was_half_open, EndpointOutput& out);
  void remove(Table::iterator it, TcpEventKind kind, EndpointOutput& out);
  bool evict_oldest_half_open(EndpointOutput& out);
  void schedule(Entry& entry);
  void compact();

  EndpointConfig config_;
  Table table_;
  std::size_t half_open_count_ = 0;
  // Half-open connections in SYN order; entries of connections that have
  // since been established or removed are skipped and compacted away.
  std::deque<ConnectionId> half_open_order_;
  // Deadlines, earliest first; an entry that no longer matches its
  // connection's deadline is stale and skipped.
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  std::uint64_t next_serial_ = 1;
};

}  // namespace vrax::tun
