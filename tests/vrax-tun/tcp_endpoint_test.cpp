/*
 * Drives a TcpEndpoint with hand-built segments and checks what it answers: the packets it emits,
 * the events it raises, its timers and its queue sizes. Output gathers in one EndpointOutput that
 * sent() and events() drain, so an assertion sees what happened since the last drain, and a test
 * that skips a drain sees older output too. Time is a plain variable moved by the tests, so
 * nothing sleeps. In tests that call open(), application data starts at app_isn + 1 and relay data
 * at isn + 1, because a SYN takes one sequence number.
 */
#include "vrax-tun/endpoint/tcp_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/vrax-tun/tun_test_hosts.hpp"
#include "vrax-tun/endpoint/initial_sequence.hpp"
#include "vrax-tun/packet/dispatch.hpp"

namespace {

using namespace std::chrono_literals;
using vrax::Bytes;
using vrax::ByteSpan;
using namespace vrax::tun;
using namespace tun_test;

// The key as the application sends it; the endpoint's answers carry flow.reversed().
const FlowKey flow{app, 40000, remote, 443};
constexpr std::uint32_t app_isn = 1000;
// Wall-clock microseconds, kept apart from the steady clock in Harness. Holding it fixed makes the
// initial sequence number reproducible.
constexpr std::int64_t wall_us = 1'700'000'000'123'456;

// Values wrap at 256, so bytes_of(3, 255) gives 255, 0, 1. Passing a stream offset mod 256 as
// first makes a piece continue the pattern of the pieces before it.
Bytes bytes_of(std::size_t n, std::uint8_t first = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// Harness drives one endpoint with hand-built segments from the application
// and reads back what it sends.
class Harness {
 public:
  explicit Harness(EndpointConfig config = {}) : endpoint(config, 7) {}

  // The returned segment views payload instead of owning it. A temporary such as bytes_of(10)
  // therefore works only if the segment is fed within the same full expression.
  TcpSegment segment(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, ByteSpan payload = {},
                     std::uint16_t window = 0xFFFF, FlowKey key = flow) {
    return TcpSegment{.key = key, .seq = seq, .ack = ack, .flags = flags, .window = window, .payload = payload};
  }
  // Does not move the clock and passes the fixed wall_us. A test that needs a different initial
  // sequence number for a second SYN calls on_segment itself.
  void feed(const TcpSegment& s) { endpoint.on_segment(s, now, wall_us, out); }
  // Polls once after the whole jump, so an advance across several deadlines gives the endpoint a
  // single chance to act.
  void advance(std::chrono::steady_clock::duration d) {
    now += d;
    endpoint.poll(now, out);
  }

  // sent parses and returns what the endpoint sent since the last call.
  std::vector<TcpSegment> sent() {
    std::vector<TcpSegment> segments;
    // Restarted here so that index i matches segment i of the vector returned, provided every
    // packet parses.
    segment_sizes.clear();
    for (auto& p : out.packets) {
      segment_sizes.push_back(p.segment_size);
      // The bytes must move into kept_ before parsing, since the parsed payload points into them.
      // A deque keeps its elements in place on push_back, so segments from earlier calls stay
      // valid for the life of the harness.
      kept_.push_back(std::move(p.bytes));
      auto in = dispatch_packet(kept_.back());
      EXPECT_TRUE(in);
      if (in) segments.push_back(std::get<TcpSegment>(*in));
    }
    out.packets.clear();
    return segments;
  }
  std::vector<TcpEventKind> events() {
    std::vector<TcpEventKind> kinds;
    for (const auto& e : out.events) kinds.push_back(e.kind);
    out.events.clear();
    return kinds;
  }

  // open completes a handshake and returns the endpoint's initial sequence.
  std::uint32_t open(std::optional<std::uint8_t> shift = std::nullopt, std::uint16_t window = 0xFFFF) {
    // Needs a fresh harness: it takes the first event as its own connection and expects exactly
    // two events by the end. The window argument goes into the final ACK, not the SYN, and counts
    // in units of the shift if one was agreed.
    auto syn = segment(tcp_flags::syn, app_isn, 0);
    syn.window_shift = shift;
    syn.mss = 1460;
    feed(syn);
    auto syn_ack = sent();
    EXPECT_EQ(syn_ack.size(), 1u);
    const auto isn = syn_ack.at(0).seq;
    // Must be read before events() empties the list; the relay-side calls address the connection
    // by this id.
    id = out.events.at(0).id;
    feed(segment(tcp_flags::ack, app_isn + 1, isn + 1, {}, window));
    EXPECT_EQ(events(), (std::vector{TcpEventKind::Accepted, TcpEventKind::Established}));
    EXPECT_TRUE(sent().empty());  // the handshake's ACK is not answered
    return isn;
  }
  // Dereferences the lookup unchecked, so call it only while the connection for flow is in the
  // table.
  const TcpConnection& connection() { return *endpoint.find(flow); }

  TcpEndpoint endpoint;
  Instant now = Instant{} + 1h;
  EndpointOutput out;
  ConnectionId id;
  std::vector<std::uint16_t> segment_sizes;  // of the packets the last sent() returned

 private:
  std::deque<Bytes> kept_;  // parsed segments alias these
};

TEST(InitialSequenceNumber, MixesTimeAndFlow) {
  EXPECT_EQ(initial_sequence_number(wall_us, flow), 0x40e3f27cu);
  EXPECT_EQ(initial_sequence_number(-5, flow), 0xd79bb43cu);  // before 1970 counts as 0
  // A single microsecond is enough to change the number.
  EXPECT_NE(initial_sequence_number(wall_us + 1, flow), initial_sequence_number(wall_us, flow));
}

TEST(TcpEndpoint, SynAckCarriesMssAndWindowScale) {
  struct Case {
    std::string name;
    std::size_t mtu;
    std::optional<std::uint16_t> app_mss;
    std::optional<std::uint8_t> app_shift;
    std::uint16_t mss;
    std::optional<std::uint8_t> shift;
  };
  // The endpoint's own MSS is the MTU less 40 bytes of IPv4 and TCP headers: 1420 gives 1380,
  // while 500 would give 460 and is raised to 536. The smaller of that and the application's MSS
  // is announced, never under 64 here. A shift of 0 is answered like no shift at all, with the
  // option left out.
  const Case cases[] = {
      {"own MSS from the MTU", 1420, std::nullopt, std::nullopt, 1380, std::nullopt},
      {"smaller application MSS", 1420, 1200, 7, 1200, 7},
      {"small MTU gives 536", 500, 1460, 0, 536, std::nullopt},
      {"shift 14 taken as 8", 1420, 1460, 14, 1380, 8},
      {"MSS 0 is floored", 1420, 0, 2, 64, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({.mtu = c.mtu});
    auto syn = h.segment(tcp_flags::syn, app_isn, 0);
    syn.mss = c.app_mss;
    syn.window_shift = c.app_shift;
    h.feed(syn);
    auto out = h.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].key, flow.reversed());
    EXPECT_EQ(out[0].flags, tcp_flags::syn | tcp_flags::ack);
    // The number is computed from the application's key, not from the reversed one the answer
    // carries.
    EXPECT_EQ(out[0].seq, initial_sequence_number(wall_us, flow));
    EXPECT_EQ(out[0].ack, app_isn + 1);
    // The window field of a SYN-ACK is not scaled, so it is the same in the cases with a shift and
    // those without.
    EXPECT_EQ(out[0].window, 0xFFFF);
    EXPECT_EQ(out[0].mss, c.mss);
    EXPECT_EQ(out[0].window_shift, c.shift);
    EXPECT_EQ(h.events(), std::vector{TcpEventKind::Accepted});
  }
}

TEST(TcpEndpoint, HandshakeIsAbandonedAfterTenSecondsSilently) {
  Harness h;
  h.feed(h.segment(tcp_flags::syn, app_isn, 0));
  h.sent();
  h.events();
  // poll_at tells the caller when to poll next; the ten seconds run from the SYN. One millisecond
  // before that the entry is still there, and at exactly ten seconds it goes, with an event for
  // the relay but no packet for the application.
  EXPECT_EQ(h.endpoint.poll_at(), h.now + 10s);
  h.advance(10s - 1ms);
  EXPECT_EQ(h.endpoint.size(), 1u);
  h.advance(1ms);
  EXPECT_EQ(h.endpoint.size(), 0u);
  EXPECT_EQ(h.events(), std::vector{TcpEventKind::TimedOut});
  EXPECT_TRUE(h.sent().empty());
  EXPECT_EQ(h.endpoint.half_open(), 0u);
}

TEST(TcpEndpoint, IncomingDataReachesTheRelayInOrderOnly) {
  struct Step {
    // Unsigned, so 0xFFFFFFFF means one before the first data byte: base + offset wraps round to
    // app_isn, the sequence a keep-alive probe uses.
    std::uint32_t offset;  // from the first data byte
    std::size_t len;
    std::uint8_t flags;
    std::size_t relay_bytes;           // what the relay can read afterwards
    std::optional<std::uint32_t> ack;  // the ACK sent back (offset), if any
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const auto A = tcp_flags::ack;
  const auto F = tcp_flags::ack | tcp_flags::fin;
  // In "old prefix cut" the second segment covers bytes 60 to 139 while 100 are already in; the
  // first 40 are cut, the relay gets 40 new ones and the ACK says 140. A FIN counts as one more
  // position, so 10 bytes and a FIN give 11. After a gap neither bytes nor FIN count, and the ACK
  // repeats the old position.
  const Case cases[] = {
      {"in order", {{0, 100, A, 100, 100}, {100, 50, A, 50, 150}}},
      {"old prefix cut", {{0, 100, A, 100, 100}, {60, 80, A, 40, 140}}},
      {"wholly old", {{0, 100, A, 100, 100}, {0, 100, A, 0, 100}}},
      {"gap dropped", {{100, 50, A, 0, 0}, {0, 100, A, 100, 100}}},
      {"bare ack unanswered", {{0, 0, A, 0, std::nullopt}}},
      {"keep-alive answered", {{0xFFFFFFFF, 0, A, 0, 0}}},
      {"fin after data", {{0, 10, F, 10, 11}}},
      {"fin beyond a gap", {{5, 10, F, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto isn = h.open();
    const std::uint32_t base = app_isn + 1;
    for (const auto& s : c.steps) {
      // Byte i of the stream has the value i (mod 256), wherever it arrives.
      const auto data = bytes_of(s.len, static_cast<std::uint8_t>(s.offset));
      // Taken before the segment is fed, because feeding moves rcv_nxt. The queue was emptied in
      // the previous step, so this is also the position of the next byte the relay will read.
      const auto position = h.connection().rcv_nxt() - base;
      h.feed(h.segment(s.flags, base + s.offset, isn + 1, data));
      std::size_t got = 0;
      while (auto chunk = h.endpoint.read(h.id, h.now, h.out)) {
        // Checks the first byte of a chunk against its stream position, which catches a prefix cut
        // at the wrong place.
        EXPECT_EQ((*chunk)[0], static_cast<std::uint8_t>(position + got));
        got += chunk->size();
      }
      EXPECT_EQ(got, s.relay_bytes);
      auto out = h.sent();
      if (s.ack) {
        // The reads above run before this drain, so a count of one also shows that reading these
        // few bytes sent no window update.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].flags, tcp_flags::ack);
        EXPECT_EQ(out[0].seq, isn + 1);
        EXPECT_EQ(out[0].ack, base + *s.ack);
      } else {
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

TEST(TcpEndpoint, FinEndsTheReadSideAfterItsBytes) {
  Harness h;
  const auto isn = h.open();
  const auto data = bytes_of(10);
  h.feed(h.segment(tcp_flags::ack | tcp_flags::fin, app_isn + 1, isn + 1, data));
  EXPECT_EQ(h.events(), (std::vector{TcpEventKind::Readable, TcpEventKind::PeerClosed}));
  // PeerClosed is raised as soon as the FIN arrives, but the read side stays open until the ten
  // bytes before it have been read.
  EXPECT_FALSE(h.endpoint.read_closed(h.id));
  EXPECT_EQ(h.endpoint.read(h.id, h.now, h.out), data);
  EXPECT_TRUE(h.endpoint.read_closed(h.id));
  // A retransmitted FIN is acknowledged again and changes nothing.
  h.sent();
  h.feed(h.segment(tcp_flags::ack | tcp_flags::fin, app_isn + 1, isn + 1, data));
  auto out = h.sent();
  ASSERT_EQ(out.size(), 1u);
  // 1000 + 1 for the SYN + 10 bytes + 1 for the FIN = 1012, the same answer as to the first copy.
  EXPECT_EQ(out[0].ack, app_isn + 12);
  EXPECT_TRUE(h.events().empty());
}

TEST(TcpEndpoint, RelayQueueIsBoundedAndTheWindowShowsTheRoomLeft) {
  struct Case {
    std::optional<std::uint8_t> shift;
    std::uint16_t full_window;  // the window field with the queue empty
  };
  // The limit is 262144 bytes: a shift of 7 shows 2048, a shift of 8 shows 1024, and without a
  // shift the 16-bit field tops out at 0xFFFF.
  for (const auto& c : {Case{std::nullopt, 0xFFFF}, Case{7, 2048}, Case{8, 1024}}) {
    SCOPED_TRACE(c.full_window);
    Harness h({.relay_queue_limit = 256 * 1024});
    const auto isn = h.open(c.shift);
    const auto shift = c.shift.value_or(0);
    const auto chunk = bytes_of(1000);
    std::uint32_t seq = app_isn + 1;
    std::uint16_t last_window = 0xFFFF;
    // An application that ignores the window: only the room is taken.
    for (int i = 0; i < 300; ++i) {
      h.feed(h.segment(tcp_flags::ack, seq, isn + 1, chunk));
      auto out = h.sent();
      ASSERT_EQ(out.size(), 1u);
      // The next segment starts where the endpoint's ACK points, so refused bytes are offered
      // again. 262 full segments make 262000 bytes, the next one fits only 144, and the remaining
      // rounds find no room and still get an ACK.
      seq = out[0].ack;
      last_window = out[0].window;
      if (i == 0) {
        // After the first 1000 bytes 261144 are free: 2040 with a shift of 7, 1020 with a shift of
        // 8, rounded down, and 0xFFFF without one.
        EXPECT_EQ(out[0].window, std::min<std::size_t>((256 * 1024 - 1000) >> shift, 0xFFFF));
      }
    }
    EXPECT_EQ(h.connection().queued_for_relay(), 256u * 1024);
    EXPECT_EQ(seq, app_isn + 1 + 256 * 1024);
    EXPECT_EQ(last_window, 0);
    // Reading sends nothing until the room passes half the queue; then one
    // window update goes out.
    std::size_t read = 0;
    std::vector<TcpSegment> update;
    while (update.empty() && read < 256 * 1024) {
      // The loop condition keeps read below what was queued, so there is a chunk left to
      // dereference.
      read += h.endpoint.read(h.id, h.now, h.out)->size();
      update = h.sent();
    }
    ASSERT_EQ(update.size(), 1u);
    EXPECT_GE(read, 128u * 1024);
    // The update came with the very read that crossed the half: with chunks of 1000 bytes that is
    // the 132nd, at 132000 against 131072. A shift of 7 then shows 1031.
    EXPECT_LT(read - 1000, 128u * 1024);
    EXPECT_EQ(update[0].ack, seq);
    EXPECT_EQ(update[0].window, std::min<std::size_t>(read >> shift, 0xFFFF));
    // One more read must stay quiet; otherwise each read past the half would cost a packet.
    h.endpoint.read(h.id, h.now, h.out);
    EXPECT_TRUE(h.sent().empty());
    EXPECT_LE(update[0].window, c.full_window);
  }
}

TEST(TcpEndpoint, RelayDataIsCutIntoMssSegmentsWithPshOnTheLast) {
  Harness h;
  const auto isn = h.open();
  const auto data = bytes_of(3000);
  EXPECT_EQ(h.endpoint.write(h.id, data, h.now, h.out), 3000u);
  auto out = h.sent();
  ASSERT_EQ(out.size(), 3u);
  // The application offers 1460 in open(), but the endpoint's own 1380 is smaller and decides the
  // cut: 3000 = 1380 + 1380 + 240.
  const std::size_t lens[] = {1380, 1380, 240};
  std::uint32_t seq = isn + 1;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].seq, seq);
    EXPECT_EQ(out[i].ack, app_isn + 1);
    EXPECT_EQ(out[i].payload.size(), lens[i]);
    EXPECT_EQ(out[i].flags, tcp_flags::ack | (i == 2 ? tcp_flags::psh : 0));
    seq += static_cast<std::uint32_t>(lens[i]);
  }
  EXPECT_EQ(h.connection().bytes_in_flight(), 3000u);
}

TEST(TcpEndpoint, ADeviceThatCutsSegmentsGetsWholeWindowsInOnePacket) {
  struct Sent {
    std::size_t len;
    // Where the device has to cut the packet; 0 marks a packet that already fits in one segment.
    std::uint16_t segment_size;
    bool psh;
    bool operator==(const Sent&) const = default;
  };
  struct Case {
    std::string name;
    std::uint16_t window;
    std::optional<std::uint8_t> shift;
    std::vector<std::size_t> writes;
    std::vector<Sent> first;      // sent as the relay writes
    std::vector<Sent> after_ack;  // sent when the first segment is acknowledged with a full window
  };
  // A window of 2000 has room for one whole segment, so 1380 bytes go and 3620 wait. With 2760,
  // the first write leaves 240 bytes behind, which join the second write's 3000 in one packet of
  // 3240. 47 segments are 64860 bytes; a 48th would make 66240, more than an IPv4 packet can hold.
  // PSH is set where a packet empties the queue.
  const Case cases[] = {
      {"one write, one packet", 0xFFFF, std::nullopt, {10000}, {{10000, 1380, true}}, {}},
      {"one segment or less goes alone", 0xFFFF, std::nullopt, {1380, 10}, {{1380, 0, true}, {10, 0, true}}, {}},
      {"whole segments up to the window", 2000, std::nullopt, {5000}, {{1380, 0, false}}, {{3620, 1380, true}}},
      {"writes waiting for the window go in one packet",
       2760,
       std::nullopt,
       {3000, 3000},
       {{2760, 1380, false}},
       {{3240, 1380, true}}},
      {"zero window: one segment", 0, std::nullopt, {5000}, {{1380, 0, false}}, {{3620, 1380, true}}},
      {"at most 47 segments a packet", 0xFFFF, 7, {100000}, {{64860, 1380, false}, {35140, 1380, true}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({.super_segments = true});
    const auto isn = h.open(c.shift, c.window);
    Bytes all;
    std::uint8_t first_byte = 0;
    for (const auto n : c.writes) {
      const auto data = bytes_of(n, first_byte);
      // Carries the byte pattern over from one write to the next, so that data lost or swapped at
      // a boundary shows up in the final comparison.
      first_byte = static_cast<std::uint8_t>(first_byte + n);
      all.insert(all.end(), data.begin(), data.end());
      EXPECT_EQ(h.endpoint.write(h.id, data, h.now, h.out), n);
    }
    Bytes stream;
    std::uint32_t seq = isn + 1;
    // Keeps seq and stream across both bursts: the second must continue exactly where the first
    // ended, with no gap and nothing sent twice.
    const auto check = [&](const std::vector<TcpSegment>& out, const std::vector<Sent>& expected) {
      std::vector<Sent> got;
      for (std::size_t i = 0; i < out.size(); ++i) {
        got.push_back({out[i].payload.size(), h.segment_sizes[i], out[i].has(tcp_flags::psh)});
        EXPECT_EQ(out[i].seq, seq);
        seq += static_cast<std::uint32_t>(out[i].payload.size());
        stream.insert(stream.end(), out[i].payload.begin(), out[i].payload.end());
      }
      EXPECT_EQ(got, expected);
    };
    check(h.sent(), c.first);
    // Acknowledges 1380 bytes even where a larger packet is in flight, and opens the window fully
    // in the same segment.
    h.feed(h.segment(tcp_flags::ack, app_isn + 1, isn + 1 + 1380, {}, 0xFFFF));
    check(h.sent(), c.after_ack);
    EXPECT_EQ(stream, all);
  }
}

TEST(TcpEndpoint, ASuperSegmentIsResentWhole) {
  Harness h({.super_segments = true});
  const auto isn = h.open();
  h.endpoint.write(h.id, bytes_of(5000), h.now, h.out);
  ASSERT_EQ(h.sent().size(), 1u);
  // Passes the 300 ms and 600 ms ticks in one poll, and still a single copy goes out.
  h.advance(600ms);
  auto out = h.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, isn + 1);
  EXPECT_EQ(out[0].payload.size(), 5000u);
  EXPECT_EQ(h.segment_sizes, std::vector<std::uint16_t>{1380});
  // Acknowledged in part: it stays in flight whole and goes again whole.
  h.feed(h.segment(tcp_flags::ack, app_isn + 1, isn + 1 + 2760));
  EXPECT_EQ(h.connection().bytes_in_flight(), 5000u);
  h.advance(300ms);
  out = h.sent();
  ASSERT_EQ(out.size(), 1u);
  // The resend starts at the packet's first byte although 2760 of its bytes are already
  // acknowledged, because a packet in flight is not trimmed.
  EXPECT_EQ(out[0].seq, isn + 1);
}

TEST(TcpEndpoint, SendingWaitsForThePeerWindowButOneSegmentAlwaysGoes) {
  struct Case {
    std::string name;
    std::uint16_t window;
    std::optional<std::uint8_t> shift;
    std::size_t first_burst;
  };
  const Case cases[] = {
      {"window of two segments", 2760, std::nullopt, 2},
      {"window smaller than a segment", 100, std::nullopt, 1},
      {"zero window", 0, std::nullopt, 1},
      {"scaled window", 22, 7, 2},  // 22 << 7 = 2816 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto isn = h.open(c.shift, c.window);
    // Four full segments, more than any of these windows admits. Even a shut window gets one
    // segment, whose acknowledgement can then report that the window has opened.
    h.endpoint.write(h.id, bytes_of(1380 * 4), h.now, h.out);
    EXPECT_EQ(h.sent().size(), c.first_burst);
    // The acknowledgement that opens the window sends the rest at once.
    h.feed(h.segment(tcp_flags::ack, app_isn + 1, isn + 1 + 1380, {}, 0xFFFF));
    // Exactly the unsent segments follow, 2 or 3 of them; nothing still in flight is repeated.
    EXPECT_EQ(h.sent().size(), 4 - c.first_burst);
  }
}

TEST(TcpEndpoint, AcknowledgementProcessing) {
  Harness h;
  const auto isn = h.open();
  h.endpoint.write(h.id, bytes_of(1380 * 3), h.now, h.out);
  ASSERT_EQ(h.sent().size(), 3u);
  const auto& c = h.connection();
  // Beyond snd_nxt: ignored.
  h.feed(h.segment(tcp_flags::ack, app_isn + 1, isn + 1 + 5000));
  EXPECT_EQ(c.snd_una(), isn + 1);
  EXPECT_EQ(c.bytes_in_flight(), 1380u * 3);
  // A partial acknowledgement keeps the segment it falls in.
  h.feed(h.segment(tcp_flags::ack, app_isn + 1, isn + 1 + 1380 + 10));
  EXPECT_EQ(c.snd_una(), isn + 1 + 1380 + 10);
  // Ten bytes of the second segment are acknowledged, yet it counts in full: 2760 in flight, not
  // 2750.
  EXPECT_EQ(c.bytes_in_flight(), 1380u * 2);
  // Duplicates: the third resends the oldest outstanding segment at once.
  const auto dup = h.segment(tcp_flags::ack, app_isn + 1, isn + 1 + 1380 + 10);
  h.feed(dup);
  h.feed(dup);
  EXPECT_TRUE(h.sent().empty());
  // The partial acknowledgement above moved snd_una and so was no duplicate; this is the third
  // repeat of it.
  h.feed(dup);
  auto out = h.sent();
  ASSERT_EQ(out.size(), 1u);
  // Starts at the segment's boundary, ten bytes before snd_una.
  EXPECT_EQ(out[0].seq, isn + 1 + 1380);
  EXPECT_EQ(out[0].payload.size(), 1380u);
  // Everything acknowledged: nothing in flight and no timer left.
  h.feed(h.segment(tcp_flags::ack, app_isn + 1, isn + 1 + 1380 * 3));
  EXPECT_EQ(c.bytes_in_flight(), 0u);
  EXPECT_EQ(h.endpoint.poll_at(), std::nullopt);
}

TEST(TcpEndpoint, RetransmitsTheOldestSegmentOnTheTick) {
  Harness h;
  const auto isn = h.open();
  const auto start = h.now;
  h.advance(100ms);
  h.endpoint.write(h.id, bytes_of(2000), h.now, h.out);  // sent at 100 ms
  ASSERT_EQ(h.sent().size(), 2u);
  // The tick grid starts at the handshake: 300 ms is too early, 600 ms resends.
  EXPECT_EQ(h.endpoint.poll_at(), start + 600ms);
  h.advance(499ms);
  EXPECT_TRUE(h.sent().empty());
  h.advance(1ms);
  auto out = h.sent();
  // Both segments are outstanding, but a tick resends just the oldest.
  ASSERT_EQ(out.size(), 1u);  // one segment per tick
  EXPECT_EQ(out[0].seq, isn + 1);
  EXPECT_EQ(h.endpoint.poll_at(), start + 900ms);
  h.advance(300ms);
  ASSERT_EQ(h.sent().size(), 1u);
  // Acknowledging the first moves the timer to the second.
  h.feed(h.segment(tcp_flags::ack, app_isn + 1, isn + 1 + 1380));
  h.advance(300ms);
  out = h.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, isn + 1 + 1380);
}

TEST(TcpEndpoint, HalfCloseThenLingerThenRemoval) {
  Harness h;
  const auto isn = h.open();
  // The application closes first; the relay still writes, then shuts down.
  h.feed(h.segment(tcp_flags::ack | tcp_flags::fin, app_isn + 1, isn + 1));
  EXPECT_EQ(h.events(), std::vector{TcpEventKind::PeerClosed});
  EXPECT_TRUE(h.endpoint.read_closed(h.id));
  // Removes the ACK of the application's FIN, so that the next drain holds the data segment and
  // the endpoint's own FIN alone.
  h.sent();
  h.endpoint.write(h.id, bytes_of(10), h.now, h.out);
  h.endpoint.shutdown_write(h.id, h.now, h.out);
  auto out = h.sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ack, app_isn + 2);
  EXPECT_EQ(out[1].flags, tcp_flags::fin | tcp_flags::ack);
  // The ten bytes take isn + 1 to isn + 10 and the FIN isn + 11, so the application acknowledges
  // with isn + 12.
  EXPECT_EQ(out[1].seq, isn + 11);
  // Linger begins once both sides have sent a FIN and the relay has nothing left to read, even
  // before the endpoint's FIN is acknowledged. The entry is removed 200 ms later.
  EXPECT_EQ(h.connection().state(), TcpState::Linger);
  h.feed(h.segment(tcp_flags::ack, app_isn + 2, isn + 12));
  EXPECT_EQ(h.connection().bytes_in_flight(), 0u);
  h.advance(199ms);
  EXPECT_EQ(h.endpoint.size(), 1u);
  h.advance(1ms);
  EXPECT_EQ(h.endpoint.size(), 0u);
  EXPECT_EQ(h.events(), std::vector{TcpEventKind::Closed});
  EXPECT_TRUE(h.sent().empty());
}

TEST(TcpEndpoint, LingerWaitsForTheRelayToReadEverything) {
  Harness h;
  const auto isn = h.open();
  h.endpoint.shutdown_write(h.id, h.now, h.out);
  h.feed(h.segment(tcp_flags::ack | tcp_flags::fin, app_isn + 1, isn + 2, bytes_of(5)));
  // Both FINs are out, but five unread bytes hold the connection in Established. The second that
  // passes next is well over the 200 ms of Linger, so removal then would lose those bytes.
  EXPECT_EQ(h.connection().state(), TcpState::Established);
  h.advance(1s);
  ASSERT_EQ(h.endpoint.size(), 1u);
  EXPECT_EQ(h.endpoint.read(h.id, h.now, h.out)->size(), 5u);
  EXPECT_EQ(h.connection().state(), TcpState::Linger);
}

TEST(TcpEndpoint, CloseSendsFinAfterTheWrittenBytesAndDropsWhatTheApplicationSends) {
  Harness h({.relay_queue_limit = 4 * 1024});
  const auto isn = h.open();
  // Unread bytes have shut the window.
  h.feed(h.segment(tcp_flags::ack, app_isn + 1, isn + 1, bytes_of(4 * 1024)));
  EXPECT_EQ(h.sent().at(0).window, 0);
  h.events();
  h.endpoint.write(h.id, bytes_of(10), h.now, h.out);
  h.sent();
  h.endpoint.close(h.id, h.now, h.out);
  auto out = h.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, tcp_flags::fin | tcp_flags::ack);
  EXPECT_EQ(out[0].seq, isn + 11);
  EXPECT_EQ(out[0].window, 4 * 1024);  // the dropped bytes no longer hold the window
  EXPECT_EQ(h.endpoint.read(h.id, h.now, h.out), std::nullopt);
  // More than the queue limit is acknowledged and never reaches the relay.
  std::uint32_t seq = app_isn + 1 + 4 * 1024;
  // 8000 bytes against a limit of 4096: an endpoint that still queued them would run out of window
  // in the fifth round.
  for (int i = 0; i < 8; ++i) {
    h.feed(h.segment(tcp_flags::ack, seq, isn + 12, bytes_of(1000)));
    seq += 1000;
    out = h.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, seq);
    EXPECT_EQ(out[0].window, 4 * 1024);
  }
  EXPECT_EQ(h.connection().queued_for_relay(), 0u);
  EXPECT_EQ(h.endpoint.write(h.id, bytes_of(5), h.now, h.out), 0u);
  // Dropped bytes raise no Readable, as the relay could not read them anyway.
  EXPECT_EQ(h.events(), std::vector<TcpEventKind>{});
  // The application's FIN ends it like any other connection.
  h.feed(h.segment(tcp_flags::ack | tcp_flags::fin, seq, isn + 12));
  EXPECT_EQ(h.connection().state(), TcpState::Linger);
  h.advance(200ms);
  EXPECT_EQ(h.endpoint.size(), 0u);
  // PeerClosed is still reported after the relay has closed, followed by Closed when the entry
  // goes.
  EXPECT_EQ(h.events(), (std::vector{TcpEventKind::PeerClosed, TcpEventKind::Closed}));
}

TEST(TcpEndpoint, SendQueueIsBoundedForAnApplicationThatNeverReads) {
  Harness h({.send_queue_limit = 64 * 1024});
  const auto isn = h.open(std::nullopt, 0);  // the application's window is shut
  const auto data = bytes_of(100 * 1024);
  // write takes what fits and returns that count; the caller keeps the rest.
  EXPECT_EQ(h.endpoint.write(h.id, data, h.now, h.out), 64u * 1024);
  EXPECT_EQ(h.endpoint.write(h.id, data, h.now, h.out), 0u);
  EXPECT_EQ(h.sent().size(), 1u);  // the one segment a shut window lets through
  h.events();
  // Frees 1380 bytes while the window stays shut. Sent but unacknowledged data counts against the
  // limit, so it is this acknowledgement that makes room, raises Writable and lets the next write
  // take exactly 1380.
  h.feed(h.segment(tcp_flags::ack, app_isn + 1, isn + 1 + 1380, {}, 0));
  EXPECT_EQ(h.events(), std::vector{TcpEventKind::Writable});
  EXPECT_EQ(h.endpoint.write(h.id, data, h.now, h.out), 1380u);
}

TEST(TcpEndpoint, SynReplacesRstRemovesUnknownKeysAreIgnored) {
  Harness h;
  const auto isn = h.open();
  const auto old_id = h.id;
  // A repeated SYN: the old connection goes, a new one answers.
  h.now += 1s;
  // Called directly to move the wall clock on by a second as well; with feed() the new connection
  // would get the same initial sequence number as the old.
  h.endpoint.on_segment(h.segment(tcp_flags::syn, app_isn + 50, 0), h.now, wall_us + 1'000'000, h.out);
  EXPECT_EQ(h.events(), (std::vector{TcpEventKind::Reset, TcpEventKind::Accepted}));
  auto out = h.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].seq, isn);
  EXPECT_EQ(out[0].ack, app_isn + 51);
  // An id that has outlived its connection reads as closed and accepts no bytes, and must not
  // reach the new connection on the same key.
  EXPECT_TRUE(h.endpoint.read_closed(old_id));
  EXPECT_EQ(h.endpoint.write(old_id, bytes_of(5), h.now, h.out), 0u);
  EXPECT_EQ(h.endpoint.size(), 1u);
  // RST: removed, nothing sent.
  h.feed(h.segment(tcp_flags::rst, app_isn + 51, 0));
  EXPECT_EQ(h.events(), std::vector{TcpEventKind::Reset});
  EXPECT_EQ(h.endpoint.size(), 0u);
  EXPECT_EQ(h.endpoint.half_open(), 0u);
  // Segments of unknown keys, RSTs included, leave nothing behind.
  h.feed(h.segment(tcp_flags::ack, 5, 5, bytes_of(10)));
  h.feed(h.segment(tcp_flags::rst, 5, 5));
  h.feed(h.segment(tcp_flags::syn | tcp_flags::ack, 5, 5));
  EXPECT_TRUE(h.sent().empty());
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.endpoint.size(), 0u);
}

TEST(TcpEndpoint, SynRetransmittedDuringTheHandshakeGetsAFreshSynAck) {
  Harness h;
  h.feed(h.segment(tcp_flags::syn, app_isn, 0));
  const auto first = h.sent().at(0).seq;
  h.now += 1s;
  h.endpoint.on_segment(h.segment(tcp_flags::syn, app_isn, 0), h.now, wall_us + 1'000'000, h.out);
  // Nothing was drained before, so the first Accepted belongs to the first SYN.
  EXPECT_EQ(h.events(), (std::vector{TcpEventKind::Accepted, TcpEventKind::Reset, TcpEventKind::Accepted}));
  auto out = h.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, initial_sequence_number(wall_us + 1'000'000, flow));
  EXPECT_NE(out[0].seq, first);
  EXPECT_EQ(h.endpoint.size(), 1u);
  // The replaced entry must leave the half-open count, or repeated SYNs would use up the limit.
  EXPECT_EQ(h.endpoint.half_open(), 1u);
  // The handshake limit runs from the new SYN.
  EXPECT_EQ(h.endpoint.poll_at(), h.now + 10s);
}

TEST(TcpEndpoint, SynFloodEvictsOnlyHalfOpenConnections) {
  Harness h({.max_connections = 6, .max_half_open = 3});
  const auto isn = h.open();  // one established connection
  // Twenty different source ports make twenty connections. From the fourth on, an older half-open
  // one makes way for the newcomer, so port 20 is still there at the end.
  for (std::uint16_t port = 1; port <= 20; ++port) {
    auto key = flow;
    key.src_port = port;
    h.feed(h.segment(tcp_flags::syn, 1, 0, {}, 0xFFFF, key));
  }
  // One established and three half-open: the half-open limit acts before the total of 6 is
  // reached.
  EXPECT_EQ(h.endpoint.size(), 4u);
  EXPECT_EQ(h.endpoint.half_open(), 3u);
  ASSERT_NE(h.endpoint.find(flow), nullptr);
  auto newest = flow;
  newest.src_port = 20;
  EXPECT_NE(h.endpoint.find(newest), nullptr);
  // The established one still works.
  h.sent();
  h.feed(h.segment(tcp_flags::ack, app_isn + 1, isn + 1, bytes_of(3)));
  EXPECT_EQ(h.sent().size(), 1u);

  // A table full of established connections drops further SYNs.
  Harness full({.max_connections = 2, .max_half_open = 2});
  for (std::uint16_t port = 1; port <= 2; ++port) {
    auto key = flow;
    key.src_port = port;
    full.feed(full.segment(tcp_flags::syn, 1, 0, {}, 0xFFFF, key));
    const auto syn_ack = full.sent().at(0);
    full.feed(full.segment(tcp_flags::ack, 2, syn_ack.seq + 1, {}, 0xFFFF, key));
  }
  full.events();
  auto late = flow;
  late.src_port = 3;
  full.feed(full.segment(tcp_flags::syn, 1, 0, {}, 0xFFFF, late));
  // There is no half-open entry to evict, so the SYN gets neither a SYN-ACK nor a RST and raises
  // no event.
  EXPECT_TRUE(full.sent().empty());
  EXPECT_TRUE(full.events().empty());
  EXPECT_EQ(full.endpoint.size(), 2u);
}

TEST(TcpEndpoint, EveryStateAndEventHasAName) {
  for (auto s : {TcpState::SynReceived, TcpState::Established, TcpState::Linger, TcpState::Closed})
    EXPECT_NE(to_string(s), "unknown state");
  // Relies on Closed being the last event kind and on values without gaps; a kind added after it
  // would go unchecked. The states above are listed by hand and need the same care.
  for (int k = 0; k <= static_cast<int>(TcpEventKind::Closed); ++k)
    EXPECT_NE(to_string(static_cast<TcpEventKind>(k)), "unknown event");
}

}  // namespace
