/*
 * Runs real connections over socket pairs and checks them from the far end, either with a peer
 * that writes and reads raw records or with a second connection. Each test body is a coroutine
 * that run drives on one io_context together with the connection's dispatcher. Stream handles
 * carry the behaviour under test: reading frees window space, and destroying a handle releases its
 * slot and may send a reset. Frames are handled in the order they arrive, so several tests use a
 * later frame as proof that the earlier ones have been dealt with.
 */
#include "vrax-cloak/mux/mux.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <thread>

#include "support/hex.hpp"
#include "tests/vrax-cloak/mux/socket_pair.hpp"
#include "vrax-cloak/frame/cloak_record.hpp"

namespace vrax::mux {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
namespace flag = frame::flag;
// Awaiting with this token yields the error code as part of a tuple instead of throwing, which
// lets callers inspect an expected end of file or ignore a cancelled timer.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

struct RawFrame {
  std::uint32_t stream_id;
  std::uint8_t flags;
  Bytes payload;
};

// raw_peer speaks cloak records on the far socket, byte by byte under the
// test's control.
struct RawPeer {
  tcp::socket socket;

  // Puts the frame length and then the padding length in front, both as 16-bit little-endian
  // numbers, so neither may exceed 65535. The frame itself is not checked, which lets tests send
  // whatever bytes they like.
  static Bytes record(ByteSpan frame_bytes, std::size_t padding = 0) {
    Bytes out{static_cast<std::uint8_t>(frame_bytes.size()), static_cast<std::uint8_t>(frame_bytes.size() >> 8),
              static_cast<std::uint8_t>(padding), static_cast<std::uint8_t>(padding >> 8)};
    append(out, frame_bytes);
    out.resize(out.size() + padding, 0xee);
    return out;
  }
  asio::awaitable<void> send_record(ByteSpan frame_bytes, std::size_t padding = 0) {
    // The record is a temporary that lives until the whole co_await expression ends, so the buffer
    // remains valid for the duration of the write.
    co_await asio::async_write(socket, asio::buffer(record(frame_bytes, padding)), asio::use_awaitable);
  }
  asio::awaitable<void> send(std::uint32_t id, std::uint8_t flags, ByteSpan payload = {}) {
    co_await send_record(*frame::encode_mux_frame(id, flags, payload));
  }
  asio::awaitable<RawFrame> receive() {
    std::array<std::uint8_t, 4> header{};
    co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
    // Only the frame length is used from the header. The method therefore suits a sender that adds
    // no padding; padding bytes would be taken for the start of the next record.
    Bytes frame_bytes(header[0] | (header[1] << 8));
    co_await asio::async_read(socket, asio::buffer(frame_bytes), asio::use_awaitable);
    auto parsed = frame::parse_mux_frame(frame_bytes);
    // The exception leaves the test body and is thrown again by run, so a malformed frame fails
    // the test.
    if (!parsed) throw std::runtime_error("bad frame from the mux");
    co_return RawFrame{parsed->stream_id, parsed->flags, Bytes(parsed->payload.begin(), parsed->payload.end())};
  }
  // receive_skipping_keepalives: the next frame that is not a keep-alive.
  asio::awaitable<RawFrame> receive_skipping_keepalives() {
    for (;;) {
      auto f = co_await receive();
      // A keep-alive is an empty frame on stream 0; a frame there with a payload is a control
      // message and is returned.
      if (f.stream_id != 0 || !f.payload.empty()) co_return f;
    }
  }
  asio::awaitable<bool> sees_eof() {
    std::array<std::uint8_t, 1> byte{};
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(byte), nothrow);
    // A byte that arrives instead of the end leaves ec clear and gives false, so this also checks
    // that nothing more was sent.
    co_return ec == asio::error::eof;
  }
};

// Serves as the right-hand side of a race with ||: index 1 then means that the left side had not
// finished within d. Alone it is a plain pause.
asio::awaitable<bool> times_out(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(nothrow);
  co_return true;
}

class MuxTest : public ::testing::Test {
 protected:
  Connection start(MuxSettings settings = {}) {
    auto [near, far] = mux_test::socket_pair(ctx_);
    // Replaces the peer of an earlier start, which closes that peer's socket, so peer_ always
    // belongs to the latest connection.
    peer_.emplace(RawPeer{std::move(far)});
    return Connection::start(ctx_.get_executor(), std::make_unique<mux_test::SocketStream>(std::move(near)), settings);
  }

  // run drives `body` to completion on the test's io_context.
  // More than one thread runs the handles and the dispatcher concurrently.
  template <class F>
  void run(F body, int threads = 1) {
    std::atomic<bool> done = false;
    std::exception_ptr failure;
    // body is a parameter of run, so the closure that the coroutine refers to stays alive until
    // the context has stopped running. An exception is kept here and thrown again on the calling
    // thread.
    asio::co_spawn(ctx_, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
      ctx_.stop();  // the dispatchers would keep it running
    });
    std::vector<std::thread> helpers;
    // The calling thread counts as one, so threads = 2 starts a single helper. The time limit
    // turns a hang into a failed assertion on done.
    for (int i = 1; i < threads; ++i) helpers.emplace_back([this] { ctx_.run_for(20s); });
    ctx_.run_for(20s);
    for (auto& t : helpers) t.join();
    ASSERT_TRUE(done) << "test body did not finish";
    if (failure) std::rethrow_exception(failure);
  }

  // Declared before peer_ so that it is destroyed after it: the peer's socket must not outlive its
  // io_context.
  asio::io_context ctx_;
  std::optional<RawPeer> peer_;
};

const Bytes request = support::hex("0001017f0000010050 00");

TEST_F(MuxTest, OpensUseOddIdsAndReturnAtOnce) {
  auto conn = start();
  run([&]() -> asio::awaitable<void> {
    auto first = co_await conn.open(request);
    auto second = co_await conn.open(request);
    // Test bodies use EXPECT rather than ASSERT because a failing ASSERT executes a plain return,
    // which a coroutine may not contain.
    EXPECT_TRUE(first && second);
    EXPECT_EQ(first->id(), 1u);
    EXPECT_EQ(second->id(), 3u);
    // Both opens have completed before the peer reads a byte or sends a reply, so opening does not
    // wait for an answer.
    auto f1 = co_await peer_->receive();
    auto f3 = co_await peer_->receive();
    EXPECT_EQ(f1.stream_id, 1u);
    EXPECT_EQ(f1.flags, flag::open);
    EXPECT_EQ(f1.payload, request);
    EXPECT_EQ(f3.stream_id, 3u);
  });
}

TEST_F(MuxTest, StreamLimitFreesSlotWhenHandleDrops) {
  auto conn = start({.stream_limit = 2});
  run([&]() -> asio::awaitable<void> {
    auto a = co_await conn.open(request);
    auto b = co_await conn.open(request);
    auto refused = co_await conn.open(request);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "per-connection stream limit reached");
    a = std::unexpected(MuxError::closed());  // drop stream 1
    auto c = co_await conn.open(request);
    EXPECT_TRUE(c);
    EXPECT_EQ(c->id(), 5u);
    EXPECT_EQ((co_await peer_->receive()).stream_id, 1u);
    EXPECT_EQ((co_await peer_->receive()).stream_id, 3u);
    // The reset of stream 1 must come between the OPENs of 3 and 5. The refused open leaves no
    // trace on the wire.
    auto reset = co_await peer_->receive();
    EXPECT_EQ(reset.stream_id, 1u);
    EXPECT_EQ(reset.flags, flag::reset);
    EXPECT_EQ((co_await peer_->receive()).stream_id, 5u);
  });
}

TEST_F(MuxTest, IncomingFramesAreRoutedToTheirStream) {
  auto conn = start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await conn.open(request);
    co_await peer_->send(9, flag::data, support::hex("dead"));  // unknown id: ignored
    co_await peer_->send(1, flag::data, support::hex("0102"));
    co_await peer_->send_record(*frame::encode_mux_frame(1, flag::data, support::hex("03")), 100);
    co_await peer_->send(1, flag::data | flag::fin, support::hex("04"));
    co_await peer_->send(1, flag::data, support::hex("05"));  // after FIN: dropped

    std::string got;
    for (;;) {
      auto r = co_await s->read();
      if (r.kind != StreamRead::Kind::Data) {
        EXPECT_EQ(r.kind, StreamRead::Kind::End);
        break;
      }
      // Payloads are joined, so this test checks content and order but not where one read ends and
      // the next begins. The 100 padding bytes must not appear in the result.
      got += support::to_hex(r.data);
    }
    EXPECT_EQ(got, "01020304");
    EXPECT_TRUE(conn.alive());
  });
}

TEST_F(MuxTest, ResetFromPeerEndsTheStream) {
  auto conn = start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await conn.open(request);
    co_await peer_->send(1, flag::data, support::hex("aa"));
    co_await peer_->send(1, flag::reset);
    EXPECT_EQ((co_await s->read()).kind, StreamRead::Kind::Data);
    // The reset does not discard data that was queued before it; the reader gets that first.
    EXPECT_EQ((co_await s->read()).kind, StreamRead::Kind::Reset);
  });
}

TEST_F(MuxTest, MalformedInputStopsTheConnection) {
  struct Case {
    const char* name;
    Bytes raw;  // written as is
    const char* reason;
  };
  const Case cases[] = {
      {"8-byte frame", support::hex("0800 0000 0000000101000000"), "short mux frame"},
      {"length mismatch", support::hex("0a00 0000 000000010100000000 ff"), "frame length mismatch"},
      {"frame plus padding too large", support::hex("409c 3075"),
       "transport: record framing: VRAX frame too large for cloak record: 70000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = start();
    run([&]() -> asio::awaitable<void> {
      auto s = co_await conn.open(request);
      // A valid frame goes ahead of the broken bytes to show that the fault does not take away
      // what has already been delivered.
      co_await peer_->send(1, flag::data, support::hex("11"));
      co_await asio::async_write(peer_->socket, asio::buffer(c.raw), asio::use_awaitable);
      EXPECT_EQ((co_await s->read()).kind, StreamRead::Kind::Data);  // queued before the fault
      EXPECT_EQ((co_await s->read()).kind, StreamRead::Kind::Closed);
      EXPECT_FALSE(conn.alive());
      EXPECT_EQ(conn.stop_reason()->to_string(), c.reason);
      auto write = co_await s->write(support::hex("00"));
      EXPECT_FALSE(write);
      EXPECT_EQ(write.error().to_string(), "dispatcher closed");
      auto open = co_await conn.open(request);
      EXPECT_FALSE(open);
      EXPECT_EQ(open.error().to_string(), "dispatcher closed");
    });
    // run leaves the context stopped, and a stopped io_context does no more work until it is
    // restarted, so the next case depends on this call.
    ctx_.restart();
  }
}

// A read raced against a deadline whose handler sends the data: the deadline
// wins, and the item waits for the next read instead of being lost.
TEST_F(MuxTest, CancelledReadLeavesTheItemForTheNextRead) {
  auto conn = start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await conn.open(request);
    co_await peer_->receive();  // OPEN
    const Bytes reply = RawPeer::record(*frame::encode_mux_frame(1, flag::data, support::hex("48545450")));
    asio::steady_timer deadline(co_await asio::this_coro::executor, 5ms);
    const auto expire = [&]() -> asio::awaitable<void> {
      co_await deadline.async_wait(nothrow);
      // The write is synchronous on purpose: it finishes without suspending, so on this single
      // thread the read cannot pick up the data before expire completes. With an asynchronous
      // write the read could win the race.
      asio::write(peer_->socket, asio::buffer(reply));
    };
    auto raced = co_await (s->read() || expire());
    // Index 1 is the deadline branch, so the read on the left was cancelled.
    EXPECT_EQ(raced.index(), 1u);
    auto next = co_await s->read();
    EXPECT_EQ(next.kind, StreamRead::Kind::Data);
    EXPECT_EQ(support::to_hex(next.data), "48545450");
    EXPECT_EQ(s->backlog().charged, 0u);
  });
}

TEST_F(MuxTest, PeerClosingEndsEveryStream) {
  auto conn = start();
  run([&]() -> asio::awaitable<void> {
    auto a = co_await conn.open(request);
    auto b = co_await conn.open(request);
    // Closes only the peer's sending direction. That end of input is enough to wake both readers
    // and the control receiver, and it is reported as an early end of file.
    peer_->socket.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ((co_await a->read()).kind, StreamRead::Kind::Closed);
    EXPECT_EQ((co_await b->read()).kind, StreamRead::Kind::Closed);
    EXPECT_EQ((co_await conn.recv_control()), std::nullopt);
    EXPECT_EQ(conn.stop_reason()->to_string(), "transport: transport I/O: early eof");
  });
}

TEST_F(MuxTest, ShutdownSendsOneFinAndNoResetOnDrop) {
  auto conn = start();
  run([&]() -> asio::awaitable<void> {
    {
      auto s = co_await conn.open(request);
      EXPECT_TRUE(co_await s->shutdown());
      EXPECT_TRUE(co_await s->shutdown());
    }
    // The OPEN of stream 3 marks the end of what stream 1 sent: since it directly follows the
    // single FIN, there was neither a second FIN nor a reset.
    auto next = co_await conn.open(request);
    EXPECT_EQ((co_await peer_->receive()).flags, flag::open);
    auto fin = co_await peer_->receive();
    EXPECT_EQ(fin.stream_id, 1u);
    EXPECT_EQ(fin.flags, flag::fin);
    EXPECT_TRUE(fin.payload.empty());
    auto after = co_await peer_->receive();
    EXPECT_EQ(after.stream_id, 3u);
    EXPECT_EQ(after.flags, flag::open);
  });
}

TEST_F(MuxTest, LargeWritesAreSplitIntoRecordSizedFrames) {
  auto conn = start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await conn.open(request);
    Bytes data(2 * frame::max_record_payload + 10);
    // The pattern repeats after 256 bytes, but the second frame begins at offset 65526 with 65526
    // * 7 mod 256 = 186 instead of 0, so swapping the first two frames would be noticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE(co_await s->write(data));
    co_await peer_->receive();  // OPEN
    Bytes got;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) {
      auto f = co_await peer_->receive();
      EXPECT_EQ(f.flags, flag::data);
      sizes.push_back(f.payload.size());
      append(got, f.payload);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65'526, 65'526, 10}));
    EXPECT_EQ(got, data);
  });
}

TEST_F(MuxTest, KeepAliveIsAnEmptyDataFrameOnStreamZero) {
  auto conn = start({.keepalive_interval = 20ms});
  run([&]() -> asio::awaitable<void> {
    // 13 bytes are one whole keep-alive record, 4 of record header and 9 of mux header. Reading
    // exact sizes twice also shows that nothing else is sent in between.
    std::array<std::uint8_t, 13> record{};
    co_await asio::async_read(peer_->socket, asio::buffer(record), asio::use_awaitable);
    EXPECT_EQ(support::to_hex(record),
              "09000000"
              "000000000100000000");
    co_await asio::async_read(peer_->socket, asio::buffer(record), asio::use_awaitable);
    EXPECT_EQ(support::to_hex(record),
              "09000000"
              "000000000100000000");
  });
}

TEST_F(MuxTest, ControlChannel) {
  auto conn = start();
  run([&]() -> asio::awaitable<void> {
    co_await peer_->send(0, flag::data);  // keep-alive: not a control message
    co_await peer_->send(0, flag::data, support::hex("1000000001"));
    // The first result is already the real message, so the keep-alive sent ahead of it never
    // reached the control inbox.
    auto got = co_await conn.recv_control();
    EXPECT_EQ(support::to_hex(*got), "1000000001");

    EXPECT_TRUE(co_await conn.send_control(support::hex("1100000001")));
    auto sent = co_await peer_->receive();
    EXPECT_EQ(sent.stream_id, 0u);
    EXPECT_EQ(sent.flags, flag::data);
    EXPECT_EQ(support::to_hex(sent.payload), "1100000001");
  });
}

TEST_F(MuxTest, FullControlInboxDropsFramesButKeepsServingStreams) {
  auto conn = start({.control_inbox_capacity = 2});
  run([&]() -> asio::awaitable<void> {
    auto s = co_await conn.open(request);
    for (std::uint8_t i = 1; i <= 5; ++i) {
      Bytes stats(2, 0x40);
      stats[1] = i;
      co_await peer_->send(0, flag::data, stats);
    }
    // Sent last as a marker: once it has been read, the dispatcher has passed all five control
    // frames, while nobody has emptied the inbox.
    co_await peer_->send(1, flag::data, support::hex("77"));
    auto r = co_await s->read();
    EXPECT_EQ(support::to_hex(r.data), "77");
    EXPECT_EQ(support::to_hex(*co_await conn.recv_control()), "4001");
    EXPECT_EQ(support::to_hex(*co_await conn.recv_control()), "4002");
    // Messages 3 to 5 were dropped rather than kept waiting, so a third receive finds nothing and
    // the timer wins.
    auto third = co_await (conn.recv_control() || times_out(50ms));
    EXPECT_EQ(third.index(), 1u);
  });
}

TEST_F(MuxTest, PeerOpensAreAcceptedUpToTheLimits) {
  auto conn = start({.role = Role::Server, .stream_limit = 3, .accept_inbox_capacity = 2});
  run([&]() -> asio::awaitable<void> {
    co_await peer_->send(1, flag::open, request);
    co_await peer_->send(3, flag::open, request);
    co_await peer_->send(5, flag::open, request);  // accept inbox full
    auto refused = co_await peer_->receive_skipping_keepalives();
    EXPECT_EQ(refused.stream_id, 5u);
    EXPECT_EQ(refused.flags, flag::reset);

    auto first = co_await conn.accept();
    EXPECT_EQ(first->stream.id(), 1u);
    EXPECT_EQ(first->open_payload, request);
    // With both streams accepted the inbox is empty again, so the refusal of stream 7 further down
    // can only come from the stream limit.
    auto second = co_await conn.accept();
    auto own = co_await conn.open(request);  // third slot
    EXPECT_EQ(own->id(), 2u);
    // Takes the OPEN of stream 2 off the socket, so that the next frame read is the reset for
    // stream 7.
    co_await peer_->receive_skipping_keepalives();

    co_await peer_->send(7, flag::open, request);  // stream limit
    auto at_limit = co_await peer_->receive_skipping_keepalives();
    EXPECT_EQ(at_limit.stream_id, 7u);
    EXPECT_EQ(at_limit.flags, flag::reset);

    co_await peer_->send(1, flag::data, support::hex("99"));
    EXPECT_EQ(support::to_hex((co_await first->stream.read()).data), "99");
  });
}

TEST_F(MuxTest, SideThatDoesNotAcceptRefusesPeerOpens) {
  auto conn = start({.accept_peer_streams = false});
  run([&]() -> asio::awaitable<void> {
    co_await peer_->send(2, flag::open, request);
    auto refused = co_await peer_->receive();
    EXPECT_EQ(refused.stream_id, 2u);
    EXPECT_EQ(refused.flags, flag::reset);
    // A refused open must not occupy a slot.
    EXPECT_EQ(conn.active_streams(), 0u);
  });
}

TEST_F(MuxTest, FullStreamWindowHoldsBackTheWholeConnection) {
  auto conn = start({.stream_window = 1000});
  run([&]() -> asio::awaitable<void> {
    auto slow = co_await conn.open(request);
    auto other = co_await conn.open(request);
    co_await peer_->send(1, flag::data, Bytes(600));
    co_await peer_->send(1, flag::data, Bytes(600));  // would pass 1000: waits
    co_await peer_->send(3, flag::data, Bytes(1));
    // Stream 3 has its own free window, but its frame lies behind the held one. Delivering it
    // early would mean that the dispatcher had read past a blocked frame.
    auto early = co_await (other->read() || times_out(60ms));
    EXPECT_EQ(early.index(), 1u) << "stream 3 data overtook a blocked stream";

    // Removing the first 600 bytes makes room for the held frame and thereby for everything behind
    // it, so the remaining reads succeed in either order.
    EXPECT_EQ((co_await slow->read()).data.size(), 600u);
    EXPECT_EQ((co_await other->read()).data.size(), 1u);
    EXPECT_EQ((co_await slow->read()).data.size(), 600u);
  });
}

TEST_F(MuxTest, DroppingAStreamGivesItsUnreadBytesBack) {
  auto conn = start({.connection_window = 1000});
  run([&]() -> asio::awaitable<void> {
    auto dropped = co_await conn.open(request);
    auto other = co_await conn.open(request);
    co_await peer_->send(1, flag::data, Bytes(900));
    co_await peer_->send(1, flag::data, Bytes(900));  // blocked on the connection window
    // Nothing has been sent to stream 3 yet, so this race is a pause that gives the dispatcher
    // time to queue the first frame and get stuck on the second.
    auto blocked = co_await (other->read() || times_out(30ms));
    EXPECT_EQ(blocked.index(), 1u);
    co_await peer_->send(3, flag::data, Bytes(900));
    dropped = std::unexpected(MuxError::closed());  // discards 900 queued, drops the waiting frame
    auto r = co_await other->read();
    EXPECT_EQ(r.kind, StreamRead::Kind::Data);
    EXPECT_EQ(r.data.size(), 900u);
  });
}

// Takes its arguments by reference and is started detached, so socket, data and done must outlive
// it; the caller waits for done before letting them go. The flag is set after a failed write too,
// which keeps that wait from hanging.
asio::awaitable<void> write_to(tcp::socket& socket, const Bytes& data, bool& done) {
  co_await asio::async_write(socket, asio::buffer(data), nothrow);
  done = true;
}

// A peer sends small DATA frames, more than the window holds, to a stream
// nobody reads: what the queued frames hold stays within a small factor of
// the window whatever the frame size, and every byte arrives once read.
TEST_F(MuxTest, SmallFramesCannotMakeAStreamHoldMoreThanItsWindow) {
  constexpr std::size_t window = 16 * 1024;
  // A queued read costs a slot in the queue and, for its buffer, a heap
  // block of at least 32 bytes.
  constexpr std::size_t per_item = sizeof(StreamRead) + 32;
  auto conn = start({.stream_window = window});
  run([&]() -> asio::awaitable<void> {
    for (const std::size_t frame_size : {1u, 10u, 200u, 3000u}) {
      SCOPED_TRACE(frame_size);
      auto s = co_await conn.open(request);
      Bytes sent, records;
      // Two extra frames push the payload over the window despite the rounding down: for 3000-byte
      // frames, 16384 / 3000 gives 5, so 7 frames carry 21000 bytes.
      for (std::size_t i = 0; i < window / frame_size + 2; ++i) {
        Bytes payload(frame_size);
        // Numbers the bytes across the whole stream instead of starting again with each frame, so
        // that lost or reordered frames can be told apart.
        for (std::size_t j = 0; j < frame_size; ++j) payload[j] = static_cast<std::uint8_t>(sent.size() + j);
        append(records, RawPeer::record(*frame::encode_mux_frame(s->id(), flag::data, payload)));
        append(sent, payload);
      }
      bool written = false;
      // Runs alongside the test because the peer may be unable to finish writing until the stream
      // is read; awaiting it here could block for good.
      asio::co_spawn(ctx_, write_to(peer_->socket, records, written), asio::detached);

      // Until the dispatcher has stopped taking frames.
      StreamBacklog backlog;
      // The backlog counts as settled after 20 equal samples in a row, about 100 ms. The cap of
      // 2000 samples ends the loop if it never settles.
      for (int unchanged = 0, polls = 0; unchanged < 20 && polls < 2000; ++polls) {
        co_await times_out(5ms);
        const auto now = s->backlog();
        unchanged = now.charged == backlog.charged && now.items == backlog.items ? unchanged + 1 : 0;
        backlog = now;
      }
      const std::size_t held = backlog.buffer_bytes + backlog.items * per_item;
      // Guards against a backlog that looked settled only because no frame had arrived yet.
      EXPECT_GT(backlog.items, 0u);
      EXPECT_LE(backlog.charged, window);
      // held estimates the real memory in use. The charge must cover at least half of it, or tiny
      // frames could use far more memory than the window suggests.
      EXPECT_LE(held, 2 * backlog.charged) << backlog.items << " reads queued";

      Bytes got;
      // Counts bytes instead of waiting for End, since the peer sends no FIN. Each read frees
      // window space, which lets the dispatcher take in further frames.
      while (got.size() < sent.size()) {
        auto r = co_await s->read();
        if (r.kind != StreamRead::Kind::Data) break;
        append(got, r.data);
      }
      EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
      EXPECT_EQ(s->backlog().charged, 0u);
      while (!written) co_await times_out(1ms);
    }
  });
}

TEST_F(MuxTest, LastHandleGoneStopsTheConnectionAfterItsReset) {
  run([&]() -> asio::awaitable<void> {
    {
      // The connection is created inside the block so that it and its only stream both go away at
      // the brace, the stream first. The peer lives in the fixture and can still see what was
      // sent.
      auto conn = start();
      auto s = co_await conn.open(request);
    }
    EXPECT_EQ((co_await peer_->receive()).flags, flag::open);
    EXPECT_EQ((co_await peer_->receive()).flags, flag::reset);
    EXPECT_TRUE(co_await peer_->sees_eof());
  });
}

// Takes the stream by value because it runs detached: the coroutine frame then owns the handle
// until the loop ends. The final shutdown sends the FIN that the client's reader sees as End.
asio::awaitable<void> echo_stream(Stream s) {
  for (;;) {
    auto r = co_await s.read();
    if (r.kind != StreamRead::Kind::Data) break;
    if (!co_await s.write(r.data)) break;
  }
  co_await s.shutdown();
}

// Two multiplexers back to back: every byte arrives, in order, on each of
// several streams at once, with windows far smaller than the data.
class MuxBulkTest : public MuxTest, public ::testing::WithParamInterface<int> {};

TEST_P(MuxBulkTest, EveryByteArrivesInOrderOnEveryStream) {
  auto [a, b] = mux_test::socket_pair(ctx_);
  // Four streams of 100,000 bytes each could queue 400,000 bytes, more than the connection window
  // of 250,000, so either limit can come into play.
  auto client = Connection::start(ctx_.get_executor(), std::make_unique<mux_test::SocketStream>(std::move(a)),
                                  {.stream_window = 100'000, .connection_window = 250'000});
  auto server = Connection::start(ctx_.get_executor(), std::make_unique<mux_test::SocketStream>(std::move(b)),
                                  {.role = Role::Server});
  constexpr std::size_t total = 3 * 1024 * 1024;

  const auto echo = [&]() -> asio::awaitable<void> {
    // Accepts as many streams as the test opens below, then finishes; the echo coroutines carry on
    // by themselves.
    for (int i = 0; i < 4; ++i) {
      auto accepted = co_await server.accept();
      asio::co_spawn(ctx_, echo_stream(std::move(accepted->stream)), asio::detached);
    }
  };
  const auto one_stream = [&](int seed) -> asio::awaitable<void> {
    auto s = co_await client.open(request);
    Bytes data(total);
    // The seed gives each stream its own content: seed 1 starts 1, 32, 63 and seed 2 starts 2, 33,
    // 64. Data delivered to the wrong stream therefore fails the comparison.
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + seed);
    const auto writer = [&]() -> asio::awaitable<void> {
      // 3,145,728 bytes make 31 full pieces and a last one of 45,728. A full piece is larger than
      // one record can hold, so write also has to split it.
      for (std::size_t at = 0; at < total; at += 100'000)
        EXPECT_TRUE(co_await s->write(ByteSpan(data).subspan(at, std::min<std::size_t>(100'000, total - at))));
      co_await s->shutdown();
    };
    const auto reader = [&]() -> asio::awaitable<void> {
      Bytes got;
      for (;;) {
        auto r = co_await s->read();
        if (r.kind != StreamRead::Kind::Data) {
          EXPECT_EQ(r.kind, StreamRead::Kind::End);
          break;
        }
        append(got, r.data);
      }
      EXPECT_EQ(got.size(), total);
      EXPECT_TRUE(got == data);
    };
    // Writing and reading must overlap. If the whole of data were written first, the unread echoes
    // would fill the windows and both directions would come to a halt.
    co_await (writer() && reader());
  };
  run(
      [&]() -> asio::awaitable<void> {
        co_await (echo() && one_stream(1) && one_stream(2) && one_stream(3) && one_stream(4));
      },
      GetParam());
}

// With one thread, handles and dispatchers take turns; with two they can run at the same time,
// which exercises the locking between them.
INSTANTIATE_TEST_SUITE_P(Threads, MuxBulkTest, ::testing::Values(1, 2));

}  // namespace
}  // namespace vrax::mux
