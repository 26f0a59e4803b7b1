/*
 * Drives the multiplexer engine by hand, without sockets or threads: a test feeds record bytes to
 * receive, hands time points to the constructor and poll, and inspects what comes back. Opening,
 * shutting down and dropping a stream return their records directly, while keep-alives and
 * refusals of peer opens are collected with take_output. Reading goes through take, and the same
 * call can release a frame held by a full window, so the flow-control tests look at paused before
 * and after it. The helpers build input records and flatten a stream's queue into one short string
 * that a table of cases can hold.
 */
#include "vrax-cloak/mux/engine.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.hpp"
#include "vrax-cloak/frame/cloak_record.hpp"

namespace vrax::mux {
namespace {

using namespace std::chrono_literals;
namespace flag = frame::flag;

// Later moments are written as offsets from this fixed instant, such as t0 + 15s, so no timer test
// has to sleep.
const Clock::time_point t0{};
const Bytes request = support::hex("0001017f0000010050 00");

// record: one cloak record around one frame, with `padding` bytes after it.
Bytes record(std::uint32_t id, std::uint8_t flags, ByteSpan payload = {}, std::uint16_t padding = 0) {
  // The encoder's result is dereferenced unchecked, so payload must fit in one record.
  Bytes out = *frame::encode_frame_record(id, flags, payload);
  // Bytes 2 and 3 hold the padding length, low byte first: 300 is 0x012c, so out[2] becomes 0x2c
  // and out[3] becomes 0x01. The frame length in bytes 0 and 1 stays as encoded, because padding
  // does not count towards it.
  out[2] = static_cast<std::uint8_t>(padding);
  out[3] = static_cast<std::uint8_t>(padding >> 8);
  out.resize(out.size() + padding, 0xee);
  return out;
}

Bytes records(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}

std::string to_hex(const Bytes& b) { return support::to_hex(b); }

// reads renders everything a stream has queued: "d:<hex>", "end", "reset",
// "closed"; stops at the first wait or Closed.
std::string reads(Engine& e, std::uint32_t id) {
  std::string out;
  while (auto r = e.take(id)) {
    if (!out.empty()) out += ' ';
    switch (r->kind) {
      case StreamRead::Kind::Data: out += "d:" + support::to_hex(r->data); break;
      case StreamRead::Kind::End: out += "end"; break;
      case StreamRead::Kind::Reset: out += "reset"; break;
      // A break here would leave only the switch and call take again, so Closed has to return from
      // the function.
      case StreamRead::Kind::Closed: return out + "closed";
    }
  }
  return out;
}

std::vector<Bytes> output(Engine& e) {
  std::vector<Bytes> out;
  e.take_output(out);
  return out;
}

// Yields just the new id and throws away the OPEN record. It dereferences the result unchecked, so
// tests that expect a refusal call e.open themselves.
std::uint32_t open(Engine& e) { return e.open(request)->first; }

TEST(MuxEngine, OpensTakeIdsOfTheirRoleAndBuildOpenRecords) {
  Engine client({}, t0);
  auto first = client.open(request);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 1u);
  EXPECT_EQ(first->second, record(1, flag::open, request));
  EXPECT_EQ(open(client), 3u);

  Engine server({.role = Role::Server}, t0);
  EXPECT_EQ(open(server), 2u);
  EXPECT_EQ(open(server), 4u);

  // The largest payload is 65526 bytes: with the 9-byte mux header it makes 65535, the most a
  // two-byte frame length can express. One byte more must be refused.
  auto too_large = client.open(Bytes(frame::max_record_payload + 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().to_string(), "mux encode/decode: mux payload too large: 65527 bytes");
}

TEST(MuxEngine, StreamLimitCountsUntilTheHandleDrops) {
  Engine e({.stream_limit = 2}, t0);
  const auto a = open(e);
  open(e);
  auto refused = e.open(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "per-connection stream limit reached");
  EXPECT_EQ(e.active_streams(), 2u);

  auto reset = e.drop(a);
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, record(a, flag::reset));
  EXPECT_EQ(e.active_streams(), 1u);
  // Ids 1 and 3 were handed out before. Getting 5 shows that a freed slot does not bring its id
  // back and that the refused open used none up.
  EXPECT_EQ(open(e), 5u);
}

TEST(MuxEngine, ShutdownSendsOneFinAndDropAfterItSendsNoReset) {
  Engine e({}, t0);
  const auto id = open(e);
  EXPECT_EQ(e.shutdown(id), record(id, flag::fin));
  EXPECT_EQ(e.shutdown(id), std::nullopt);
  EXPECT_EQ(e.drop(id), std::nullopt);
  EXPECT_EQ(e.drop(id), std::nullopt);  // already gone
}

TEST(MuxEngine, FramesReachTheirStream) {
  struct Case {
    const char* name;
    Bytes in;
    const char* want;  // what stream 1 reads
  };
  // An empty DATA frame is delivered as "d:" only when it is the first data on its stream; later
  // empty ones vanish. Data queued ahead of a FIN or reset is still read first, and nothing that
  // follows a FIN is delivered, not even a reset.
  const Case cases[] = {
      {"data in order",
       records({record(1, flag::data, support::hex("0102")), record(1, flag::data, support::hex("03"))}),
       "d:0102 d:03"},
      {"unknown stream ignored", records({record(9, flag::data, support::hex("dead")), record(1, flag::data)}), "d:"},
      {"padding skipped", record(1, flag::data, support::hex("aa"), 300), "d:aa"},
      {"data with fin, then nothing more",
       records({record(1, flag::data | flag::fin, support::hex("04")), record(1, flag::data, support::hex("05")),
                record(1, flag::reset)}),
       "d:04 end"},
      {"reset ends the stream", records({record(1, flag::data, support::hex("aa")), record(1, flag::reset)}),
       "d:aa reset"},
      {"only the first empty data counts",
       records({record(1, flag::data), record(1, flag::data), record(1, flag::data, support::hex("bb"))}), "d: d:bb"},
      {"empty data after data is dropped", records({record(1, flag::data, support::hex("cc")), record(1, flag::data)}),
       "d:cc"},
      {"fin without data", record(1, flag::fin), "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: the split must not change anything.
    for (const bool bytewise : {false, true}) {
      Engine e({}, t0);
      open(e);
      // Single bytes force the parser to keep its place inside the record header, the mux header,
      // the payload and the 300 bytes of padding. Each call must consume its one byte.
      if (bytewise) {
        for (std::size_t i = 0; i < c.in.size(); ++i) ASSERT_EQ(e.receive(ByteSpan(c.in).subspan(i, 1)), 1u);
      } else {
        ASSERT_EQ(e.receive(c.in), c.in.size());
      }
      EXPECT_EQ(reads(e, 1), c.want);
      // The OPEN record was returned by open, so it does not show up here; these frames, including
      // the one for an unknown stream, must provoke no answer.
      EXPECT_TRUE(output(e).empty());
    }
  }
}

TEST(MuxEngine, WholePayloadIsTakenWithoutCopy) {
  Engine e({}, t0);
  open(e);
  // The record has 4 + 9 + 3 + 2 = 18 bytes: record header, mux header, payload and padding. The
  // need() checks below walk through these four parts in order.
  const Bytes rec = record(1, flag::data, support::hex("a1a2a3"), 2);
  ASSERT_EQ(e.need(), 4u);
  ASSERT_EQ(e.receive(ByteSpan(rec).first(4)), 4u);
  ASSERT_EQ(e.need(), 9u);
  ASSERT_EQ(e.receive(ByteSpan(rec).subspan(4, 9)), 9u);
  ASSERT_TRUE(e.takes_whole_payload());
  ASSERT_EQ(e.need(), 3u);
  Bytes payload = support::hex("a1a2a3");
  // The address is noted before the move; finding it again in the item read from the stream proves
  // that the buffer itself was passed on.
  const auto* buffer = payload.data();
  ASSERT_TRUE(e.receive_payload(std::move(payload)));
  ASSERT_EQ(e.need(), 2u);  // the padding
  ASSERT_EQ(e.receive(ByteSpan(rec).last(2)), 2u);
  auto item = e.take(1);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->data.data(), buffer);
}

TEST(MuxEngine, MalformedInputIsAnError) {
  struct Case {
    const char* name;
    Bytes in;
    const char* error;
  };
  // Lengths are little-endian. In the first case 8 is less than the 9-byte mux header; in the
  // second the frame claims 10 bytes while its header announces an empty payload, leaving one
  // over. In the third, 0x9c40 + 0x7530 is 40000 + 30000 = 70000, which is refused from the record
  // header alone.
  const Case cases[] = {
      {"8-byte frame", support::hex("0800 0000 0000000101000000"), "short mux frame"},
      {"length mismatch", support::hex("0a00 0000 000000010100000000 ff"), "frame length mismatch"},
      {"frame plus padding too large", support::hex("409c 3075"),
       "transport: record framing: VRAX frame too large for cloak record: 70000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e({}, t0);
    auto got = e.receive(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
  }
  // The short frame is refused after its 4-byte record header: a reader
  // asking for the mux header next would wait for bytes never sent.
  Engine e({}, t0);
  EXPECT_FALSE(e.receive(support::hex("0800 0000")));
}

TEST(MuxEngine, ControlPayloadsQueueUpToTheirCapacity) {
  Engine e({.control_inbox_capacity = 2}, t0);
  Bytes in = record(0, flag::data);  // keep-alive: not a control message
  for (std::uint8_t i = 1; i <= 3; ++i) append(in, record(0, flag::data, Bytes{0x40, i}));
  // Input counts as fully consumed even though the third message finds the inbox full: it is
  // dropped, raises no event and does not hold up the connection.
  ASSERT_EQ(e.receive(in), in.size());
  std::vector<EngineEvent> events;
  e.take_events(events);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(to_hex(*e.take_control()), "4001");
  EXPECT_EQ(to_hex(*e.take_control()), "4002");
  EXPECT_EQ(e.take_control(), std::nullopt);
}

TEST(MuxEngine, PeerOpensAreAcceptedWithinTheLimits) {
  struct Case {
    const char* name;
    MuxSettings settings;
    std::vector<std::uint32_t> opens;
    std::vector<std::uint32_t> accepted;
    std::vector<std::uint32_t> refused;
  };
  // A repeated id is answered with a reset, yet the stream already using it stays accepted and
  // active. The two limits are tested apart, each turning away the third open.
  const Case cases[] = {
      {"accept inbox full", {.role = Role::Server, .accept_inbox_capacity = 2}, {1, 3, 5}, {1, 3}, {5}},
      {"stream limit", {.role = Role::Server, .stream_limit = 2}, {1, 3, 5}, {1, 3}, {5}},
      {"side that does not accept", {.accept_peer_streams = false}, {2}, {}, {2}},
      {"id in use", {.role = Role::Server}, {1, 1}, {1}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(c.settings, t0);
    // Nothing is accepted until all opens are in, otherwise the inbox would never fill up.
    for (auto id : c.opens) ASSERT_TRUE(e.receive(record(id, flag::open, request)));
    std::vector<std::uint32_t> accepted;
    while (auto a = e.take_accepted()) {
      EXPECT_EQ(a->open_payload, request);
      accepted.push_back(a->stream_id);
    }
    EXPECT_EQ(accepted, c.accepted);
    std::vector<Bytes> want_out;
    for (auto id : c.refused) want_out.push_back(record(id, flag::reset));
    EXPECT_EQ(output(e), want_out);
    EXPECT_EQ(e.active_streams(), c.accepted.size());
  }
}

TEST(MuxEngine, QueuedDataIsChargedWithItsCapacityAndAFixedOverhead) {
  Engine e({}, t0);
  open(e);
  ASSERT_TRUE(e.receive(records({record(1, flag::data, Bytes(10)), record(1, flag::data, Bytes(1))})));
  const auto b = e.backlog(1);
  EXPECT_EQ(b.items, 2u);
  // A buffer may have more capacity than content, so 10 + 1 = 11 bytes is only a lower bound; the
  // charge itself is then checked exactly against the reported capacity.
  EXPECT_GE(b.buffer_bytes, 11u);
  EXPECT_EQ(b.charged, b.buffer_bytes + 2 * queued_item_overhead);
  reads(e, 1);
  EXPECT_EQ(e.backlog(1).charged, 0u);
}

// A frame over a full window is held with everything behind it, and the read
// that makes room lets it through: no timer, no polling.
TEST(MuxEngine, FullStreamWindowHoldsTheConnectionUntilARead) {
  Engine e({.stream_window = 1000}, t0);
  const auto slow = open(e);
  const auto other = open(e);
  const Bytes in = records({record(slow, flag::data, Bytes(600)), record(slow, flag::data | flag::fin, Bytes(600)),
                            record(other, flag::data, Bytes(1))});
  // Both 613-byte records are consumed, although the second is held: 600 + 600 exceeds the window
  // of 1000. The record for the other stream stays with the caller, who must offer it again after
  // the engine resumes.
  const std::size_t held_at = 2 * (4 + 9 + 600);
  ASSERT_EQ(e.receive(in), held_at);
  EXPECT_TRUE(e.paused());
  EXPECT_EQ(e.receive(ByteSpan(in).subspan(held_at)), 0u);  // takes nothing while paused
  EXPECT_EQ(reads(e, other), "");

  std::vector<EngineEvent> events;
  // Events raised while receiving are taken out before the read, so that the next batch shows what
  // the read itself set off.
  e.take_events(events);
  auto first = e.take(slow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.size(), 600u);
  EXPECT_FALSE(e.paused());
  e.take_events(events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, EngineEvent::Kind::Readable);  // the held DATA
  EXPECT_EQ(events[1].kind, EngineEvent::Kind::Readable);  // its FIN
  EXPECT_EQ(events[2].kind, EngineEvent::Kind::Resumed);

  ASSERT_EQ(e.receive(ByteSpan(in).subspan(held_at)), in.size() - held_at);
  EXPECT_EQ(reads(e, other), "d:00");
  EXPECT_EQ(e.take(slow)->data.size(), 600u);
  EXPECT_EQ(e.take(slow)->kind, StreamRead::Kind::End);
}

TEST(MuxEngine, DroppingAStreamGivesItsWindowBackAndDiscardsItsHeldFrame) {
  Engine e({.connection_window = 1000}, t0);
  const auto dropped = open(e);
  const auto other = open(e);
  // 900 + 900 exceeds the connection window, so the second frame is held. Dropping the stream must
  // release both, or the 900 bytes for the other stream would not fit either.
  ASSERT_TRUE(e.receive(records({record(dropped, flag::data, Bytes(900)), record(dropped, flag::data, Bytes(900))})));
  EXPECT_TRUE(e.paused());
  EXPECT_TRUE(e.drop(dropped));
  EXPECT_FALSE(e.paused());
  ASSERT_TRUE(e.receive(record(other, flag::data, Bytes(900))));
  EXPECT_EQ(e.take(other)->data.size(), 900u);
}

TEST(MuxEngine, AFrameLargerThanTheWholeWindowStillGetsThrough) {
  Engine e({.stream_window = 100, .connection_window = 100}, t0);
  open(e);
  // No read could ever make room for 500 bytes in a window of 100, so with nothing queued the
  // frame has to be let in or the connection would hang.
  ASSERT_TRUE(e.receive(record(1, flag::data, Bytes(500))));
  EXPECT_FALSE(e.paused());
  EXPECT_EQ(e.take(1)->data.size(), 500u);
}

TEST(MuxEngine, KeepAliveIsDueEveryInterval) {
  Engine e({.keepalive_interval = 15s}, t0);
  EXPECT_EQ(e.next_deadline(), t0 + 15s);
  e.poll(t0 + 14s);
  EXPECT_TRUE(output(e).empty());
  e.poll(t0 + 15s);
  const auto out = output(e);
  ASSERT_EQ(out.size(), 1u);
  // This is a frame length of 9, no padding, stream 0, the DATA flag and a payload length of zero.
  EXPECT_EQ(to_hex(out[0]), "09000000000000000100000000");
  EXPECT_EQ(e.next_deadline(), t0 + 30s);
}

TEST(MuxEngine, StoppedConnectionLetsReadersDrainThenReadsClosed) {
  Engine e({}, t0);
  const auto a = open(e);
  const auto b = open(e);
  ASSERT_TRUE(e.receive(record(a, flag::data, support::hex("11"))));
  e.stop(MuxError::short_frame());
  e.stop(MuxError::closed());  // the first reason stays
  EXPECT_EQ(e.stop_reason()->to_string(), "short mux frame");
  // Data received before the stop stays readable, and Closed comes only after it.
  EXPECT_EQ(reads(e, a), "d:11 closed");
  EXPECT_EQ(reads(e, b), "closed");
  EXPECT_EQ(e.drop(a), std::nullopt);  // nothing goes out any more
  auto refused = e.open(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "dispatcher closed");
  // Many keep-alive intervals could pass in an hour, but a stopped engine must not produce output.
  e.poll(t0 + 1h);
  EXPECT_TRUE(output(e).empty());
}

}  // namespace
}  // namespace vrax::mux
