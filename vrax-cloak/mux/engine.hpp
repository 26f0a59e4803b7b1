// The multiplexer's protocol state without I/O, threads or a clock of its
// own: stream ids, the stream table, receive windows, the control and accept
// queues and the keep-alive deadline. Bytes of the record connection and the
// current time go in; records to send, readiness events and the next
// deadline come out. One driver owns an Engine and serialises every call.
//
// Received DATA counts against a per-stream and a per-connection window until
// the stream's reader takes it. A frame that does not fit is held, and the
// engine takes no more bytes (paused()) until a read or a drop makes room:
// the frame behind it may belong to any stream, so holding back the
// connection keeps the frames in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vrax-cloak/frame/frame_error.hpp"
#include "vrax-cloak/frame/mux_frame_parser.hpp"
#include "vrax-core/bytes.hpp"

namespace vrax::mux {

using frame::MuxError;
using Clock = std::chrono::steady_clock;

// Which end of the connection this is: the client opens odd stream ids.
enum class Role : std::uint8_t { Client, Server };

struct MuxSettings {
  Role role = Role::Client;
  std::uint32_t stream_limit = 64;  // active streams, ours and the peer's
  // Peer OPENs are queued for accept(); a side that never accepts refuses
  // them instead, so they cannot hold stream slots forever.
  bool accept_peer_streams = true;
  Clock::duration keepalive_interval = std::chrono::seconds(15);
  std::size_t stream_window = 0x100000;       // 1 MiB unread per stream
  std::size_t connection_window = 0x1000000;  // 16 MiB unread per connection
  std::size_t outgoing_capacity = 64;
  std::size_t control_inbox_capacity = 16;
  std::size_t accept_inbox_capacity = 16;
};

// StreamBacklog: what a stream holds unread.
struct StreamBacklog {
  std::size_t items = 0;         // reads queued
  std::size_t buffer_bytes = 0;  // what their buffers hold allocated
  std::size_t charged = 0;       // counted against the stream's window
};

struct StreamRead {
  enum class Kind : std::uint8_t { Data, End, Reset, Closed };
  Kind kind;
  Bytes data;  // Data only
};

// queued_item_overhead: what a queued DATA item holds besides its buffer (a
// queue slot, a heap block's header and minimum size), charged with it.
// Charging the payload alone let a peer sending 1-byte frames make every
// window byte cost some 60 bytes of memory.
inline constexpr std::size_t queued_item_overhead = 64;

// window_charge: what a queued DATA buffer counts against the windows. The
// capacity, not the size: that is what the buffer keeps allocated.
inline std::size_t window_charge(const Bytes& data) { return data.capacity() + queued_item_overhead; }

// EngineEvent: something a waiting party should look at again.
struct EngineEvent {
  enum class Kind : std::uint8_t {
    Readable,      // stream `stream_id` has an item to read
    ControlReady,  // a control payload is queued
    AcceptReady,   // a peer stream waits for accept
    Resumed,       // the held frame went through: feed bytes again
  };
  Kind kind;
  std::uint32_t stream_id = 0;
};

struct AcceptedOpen {
  std::uint32_t stream_id;
  Bytes open_payload;
};

class Engine {
 public:
  Engine(const MuxSettings& settings, Clock::time_point now);

  // --- the record connection, in ---

  // need: how many bytes to feed next; never more than the current field
  // lacks, so an exact read cannot wait for bytes the peer will not send.
  std::size_t need() const { return parser_.need(); }
  // takes_whole_payload: the next need() bytes are one frame's payload and
  // may come as one buffer through receive_payload.
  bool takes_whole_payload() const { return parser_.takes_whole_payload(); }
  // paused: a frame waits for window; feed nothing until Resumed.
  bool paused() const { return held_.has_value(); }
  // receive feeds bytes and handles every frame they finish; returns how
  // many it used. An error means the connection must stop.
  std::expected<std::size_t, MuxError> receive(ByteSpan in);
  std::expected<void, MuxError> receive_payload(Bytes payload);

  // --- the record connection, out ---

  // take_output: records to send, in order (answers to the peer and
  // keep-alives; stream handles' own records come back from their calls).
  void take_output(std::vector<Bytes>& out);
  // poll queues the keep-alive when it is due; next_deadline says when to
  // call it again.
  void poll(Clock::time_point now);
  Clock::time_point next_deadline() const { return next_keepalive_; }

  // --- stream handles ---

  // open registers the next stream id; returns it and the OPEN record.
  std::expected<std::pair<std::uint32_t, Bytes>, MuxError> open(ByteSpan request);
  // take: the stream's next item; Closed once the connection is stopped and
  // the queue drained; nothing while the reader must wait.
  std::optional<StreamRead> take(std::uint32_t id);
  // shutdown returns FIN the first time, nothing after.
  std::optional<Bytes> shutdown(std::uint32_t id);
  // drop: the handle is gone. Frees the slot, gives its unread bytes back
  // and returns the RESET to send unless FIN went out (or it is stopped).
  std::optional<Bytes> drop(std::uint32_t id);
  StreamBacklog backlog(std::uint32_t id) const;

  // take_control / take_accepted: nothing while empty (see stopped()).
  std::optional<Bytes> take_control();
  std::optional<AcceptedOpen> take_accepted();

  // --- the connection ---

  // stop keeps the first reason; queued items stay readable.
  void stop(MuxError why);
  bool stopped() const { return reason_.has_value(); }
  const std::optional<MuxError>& stop_reason() const { return reason_; }
  std::uint32_t active_streams() const { return static_cast<std::uint32_t>(streams_.size()); }

  // take_events: what happened since the last call. Swapping buffers keeps
  // both allocated, so a busy connection allocates nothing here.
  void take_events(std::vector<EngineEvent>& out);

 private:
  struct StreamState {
    std::deque<StreamRead> items;
    std::size_t window = 0;  // charged by the queued items
    bool remote_done = false;
    bool fin_sent = false;
    bool delivered_any = false;
  };

  void on_frame(frame::OwnedMuxFrame f);
  void on_open(std::uint32_t id, Bytes payload);
  // deliver queues DATA; false when the windows have no room for it.
  bool deliver(std::uint32_t id, StreamState& s, Bytes& payload);
  void push_final(std::uint32_t id, StreamState& s, StreamRead::Kind kind);
  void retry_held();

  MuxSettings settings_;
  frame::MuxFrameParser parser_;
  std::unordered_map<std::uint32_t, StreamState> streams_;
  std::uint64_t next_stream_id_;
  std::size_t connection_window_ = 0;
  std::optional<frame::OwnedMuxFrame> held_;
  std::deque<Bytes> control_;
  std::deque<AcceptedOpen> accepted_;
  std::vector<Bytes> output_;
  std::vector<EngineEvent> events_;
  Clock::time_point next_keepalive_;
  std::optional<MuxError> reason_;
};

}  // namespace vrax::mux
