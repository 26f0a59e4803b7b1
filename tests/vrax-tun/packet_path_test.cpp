/*
 * Runs the packet path end to end over a FakeTunDevice, with the test body acting as both the
 * application and the relay. Injected IPv4 packets go in through the device, the client's replies
 * are read back from it, and payload crosses over through the accepted streams. Path keeps an
 * io_context running on its own thread; its callbacks and the test thread share the accepted
 * streams and the end count under one mutex. Replies are taken in the order written, so a test has
 * to consume an acknowledgement before it can look at the segment behind it.
 */
#include "vrax-tun/proxy/packet_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "tests/vrax-tun/fake_tun_device.hpp"
#include "tests/vrax-tun/tun_test_hosts.hpp"
#include "vrax-core/counters.hpp"
#include "vrax-tun/packet/dispatch.hpp"

namespace {

using namespace std::chrono_literals;
using vrax::Bytes;
using vrax::ByteSpan;
using vrax::platform::TunIoError;
using namespace vrax::tun;
using namespace tun_test;

// The flow as the application sends it; replies from the client carry key.reversed().
const FlowKey flow{app, 40000, remote, 443};
// A SYN takes one sequence number, so the application's first data byte is 5001.
constexpr std::uint32_t app_isn = 5000;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The build result is dereferenced unchecked, so the payload must fit in one IPv4 packet.
Bytes app_segment(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, ByteSpan payload = {}, FlowKey key = flow) {
  return *build_tcp_segment({.key = key, .seq = seq, .ack = ack, .flags = flags, .payload = payload});
}

// Seen is one TCP segment the client wrote, with its bytes kept.
struct Seen {
  // Has to live as long as segment, whose payload is read out of these bytes.
  Bytes packet;
  TcpSegment segment;
  Bytes payload() const { return Bytes(segment.payload.begin(), segment.payload.end()); }
};

// The counter is not reset between tests, so callers compare it with a value read beforehand.
std::uint64_t udp_dropped() { return vrax::snapshot()[static_cast<std::size_t>(vrax::Counter::TunUdpIngressDropped)]; }

// Path runs the packet path over a FakeTunDevice on an event-loop thread; the
// test body plays the application through the device and the relay through
// the accepted streams.
class Path {
 public:
  // The callbacks capture this and run while the test thread reads the same members, hence the
  // lock in both. The loop thread starts last, once the path is set up.
  Path() {
    start_packet_path(
        io_.get_executor(), device_, {},
        [this](std::shared_ptr<CapturedTcpStream> stream) {
          std::lock_guard lock(mutex_);
          accepted_.push_back(std::move(stream));
          changed_.notify_all();
        },
        {},
        [this] {
          // Counted rather than flagged, so that a second end notification would show up in
          // ends().
          std::lock_guard lock(mutex_);
          ++ends_;
          changed_.notify_all();
        });
    runner_ = std::thread([this] { io_.run(); });
  }
  // The order matters: the device is shut down and the end awaited while the loop still runs, then
  // streams nobody took are released. Resetting work_ lets run() return; without it the join would
  // block forever.
  ~Path() {
    device_->shutdown();
    wait_for_end();
    accepted_.clear();
    work_.reset();
    runner_.join();
  }

  FakeTunDevice& device() { return *device_; }

  // Returns an empty Seen when the device has written nothing, which a loop can detect by
  // packet.empty().
  Seen next_segment() {
    auto packet = device_->next_written();
    EXPECT_TRUE(packet) << "nothing written";
    if (!packet) return {};
    // The packet is moved in before it is parsed, so the parsed segment refers to the storage that
    // Seen keeps.
    Seen seen{std::move(*packet), {}};
    auto in = dispatch_packet(seen.packet);
    EXPECT_TRUE(in && std::holds_alternative<TcpSegment>(*in));
    if (in && std::holds_alternative<TcpSegment>(*in)) seen.segment = std::get<TcpSegment>(*in);
    return seen;
  }

  // open runs a handshake for `key` and returns the stream and the client's
  // initial sequence number.
  std::pair<std::shared_ptr<CapturedTcpStream>, std::uint32_t> open(FlowKey key = flow) {
    // The SYN at 5000 must be answered with acknowledgement 5001. The closing ACK then
    // acknowledges the client's own SYN, which also takes one number.
    device_->inject(app_segment(tcp_flags::syn, app_isn, 0, {}, key));
    const auto syn_ack = next_segment();
    EXPECT_EQ(syn_ack.segment.flags, tcp_flags::syn | tcp_flags::ack);
    EXPECT_EQ(syn_ack.segment.ack, app_isn + 1);
    EXPECT_EQ(syn_ack.segment.key, key.reversed());
    device_->inject(app_segment(tcp_flags::ack, app_isn + 1, syn_ack.segment.seq + 1, {}, key));
    return {next_stream(), syn_ack.segment.seq};
  }

  // Hands out streams in the order they were accepted, or null after five seconds, so callers
  // assert on the result.
  std::shared_ptr<CapturedTcpStream> next_stream() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 5s, [this] { return !accepted_.empty(); })) return nullptr;
    auto stream = std::move(accepted_.front());
    accepted_.pop_front();
    return stream;
  }

  bool wait_for_end() {
    std::unique_lock lock(mutex_);
    // The predicate makes an end that came before this call count as well, and later calls return
    // true at once.
    return changed_.wait_for(lock, 5s, [this] { return ends_ > 0; });
  }
  int ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }

  // start runs a stream operation on the event loop.
  template <typename T>
  std::future<T> start(asio::awaitable<T> operation) {
    // The coroutine runs on the loop thread and its result comes back through the future. Waiting
    // on that future from the loop thread itself would deadlock.
    return asio::co_spawn(io_, std::move(operation), asio::use_future);
  }
  template <typename T>
  T finish(asio::awaitable<T> operation) {
    auto result = start(std::move(operation));
    EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
    return result.get();
  }

 private:
  // Declared first and so destroyed last, after the device, the work guard and the streams that
  // may still refer to its executor.
  asio::io_context io_;
  // Keeps run() from returning whenever the loop has nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<FakeTunDevice> device_ = std::make_shared<FakeTunDevice>();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<CapturedTcpStream>> accepted_;
  int ends_ = 0;
  std::thread runner_;
};

TEST(PacketPath, HandshakeDataAndFinBothWays) {
  Path path;
  auto [stream, isn] = path.open();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->flow(), flow);

  // Application to relay.
  const auto hello = text("hello");
  path.device().inject(app_segment(tcp_flags::ack | tcp_flags::psh, app_isn + 1, isn + 1, hello));
  // "hello" fills 5001 to 5005, so the next byte expected is 5006.
  EXPECT_EQ(path.next_segment().segment.ack, app_isn + 6);
  auto got = path.finish(stream->read());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, hello);

  // Relay to application.
  const auto world = text("world");
  // The write completes although the application has not acknowledged "world" yet; that comes with
  // its FIN below.
  EXPECT_TRUE(path.finish(stream->write(world)));
  auto data = path.next_segment();
  EXPECT_EQ(data.segment.seq, isn + 1);
  EXPECT_EQ(data.segment.flags, tcp_flags::ack | tcp_flags::psh);
  EXPECT_EQ(data.payload(), world);

  // The application's FIN: acknowledged, then the end of the stream.
  path.device().inject(app_segment(tcp_flags::ack | tcp_flags::fin, app_isn + 6, isn + 6));
  // The FIN takes number 5006, which moves the acknowledgement to 5007.
  EXPECT_EQ(path.next_segment().segment.ack, app_isn + 7);
  // The end of the stream is a successful read of no bytes, distinct from an error.
  got = path.finish(stream->read());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  // Ours, after the bytes written.
  stream->shutdown_write();
  // "world" used isn + 1 to isn + 5, so the FIN sits at isn + 6 and is acknowledged by isn + 7.
  auto fin = path.next_segment();
  EXPECT_EQ(fin.segment.flags, tcp_flags::fin | tcp_flags::ack);
  EXPECT_EQ(fin.segment.seq, isn + 6);
  path.device().inject(app_segment(tcp_flags::ack, app_isn + 7, isn + 7));
  // With both directions finished, a write fails with Reset while a read still reports the plain
  // end of the stream.
  EXPECT_EQ(path.finish(stream->write(world)).error(), CapturedStreamError::Reset);
  got = path.finish(stream->read());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(PacketPath, AWriteLargerThanTheSendQueueWaitsForTheApplicationsAcknowledgements) {
  Path path;
  auto [stream, isn] = path.open();
  ASSERT_TRUE(stream);
  Bytes big(600 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // Started, not finished: the write needs acknowledgements that this same thread injects in the
  // loop below.
  auto write = path.start(stream->write(big));
  Bytes received;
  // Acknowledges each segment as it arrives, which frees room for more of the 614,400 bytes. An
  // empty packet means the client has stalled and ends the loop.
  while (received.size() < big.size()) {
    auto seen = path.next_segment();
    if (seen.packet.empty()) break;
    ASSERT_EQ(seen.segment.seq, isn + 1 + received.size());
    const auto payload = seen.payload();
    received.insert(received.end(), payload.begin(), payload.end());
    path.device().inject(
        app_segment(tcp_flags::ack, app_isn + 1, isn + 1 + static_cast<std::uint32_t>(received.size())));
  }
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(write.get());
  EXPECT_EQ(received, big);
}

TEST(PacketPath, RstEndsAWaitingReadWithReset) {
  Path path;
  auto [stream, isn] = path.open();
  ASSERT_TRUE(stream);
  auto read = path.start(stream->read());
  // The timeout shows that the read is really waiting before the RST arrives.
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  path.device().inject(app_segment(tcp_flags::rst, app_isn + 1, 0));
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto got = read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CapturedStreamError::Reset);
  EXPECT_EQ(to_string(got.error()), "connection reset");
}

TEST(PacketPath, CloseAcknowledgesAndDropsWhatTheApplicationStillSends) {
  Path path;
  auto [stream, isn] = path.open();
  ASSERT_TRUE(stream);
  stream->close();
  auto fin = path.next_segment();
  EXPECT_EQ(fin.segment.flags, tcp_flags::fin | tcp_flags::ack);
  // Acknowledges the FIN at isn + 1 and carries four bytes from 5001. The client still answers
  // 5005, but the read below does not deliver "late".
  path.device().inject(app_segment(tcp_flags::ack, app_isn + 1, isn + 2, text("late")));
  EXPECT_EQ(path.next_segment().segment.ack, app_isn + 5);
  auto got = path.finish(stream->read());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(PacketPath, TheDeviceEndingEndsThePathOnceAndWaitingStreamsSeeGone) {
  struct Case {
    TunIoError why;
    std::string line;
  };
  for (const auto& c : {Case{TunIoError::Closed, "tun: ingress loop terminated: tun adapter closed\n"},
                        Case{TunIoError::Failed, "tun: ingress loop terminated: tun io: device read failed\n"}}) {
    SCOPED_TRACE(c.line);
    Path path;
    auto [stream, isn] = path.open();
    ASSERT_TRUE(stream);
    auto read = path.start(stream->read());
    // Gives the read time to start waiting, so that the end has to wake it.
    EXPECT_EQ(read.wait_for(20ms), std::future_status::timeout);
    // Capture starts before the device ends. The text is compared right after the end callback, so
    // the line has to be written by then.
    testing::internal::CaptureStderr();
    path.device().end(c.why);
    ASSERT_TRUE(path.wait_for_end());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto got = read.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), CapturedStreamError::Gone);
    EXPECT_EQ(to_string(got.error()), "tun packet path ended");
    EXPECT_EQ(path.finish(stream->write(text("x"))).error(), CapturedStreamError::Gone);
    // Closing a stream after the path has ended must not cause a second end; the short sleep gives
    // one time to appear.
    stream->close();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(path.ends(), 1);
  }
}

// Reads thread names from Linux's /proc. A thread that exits between the listing and the open
// yields an empty name.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(PacketPath, DeviceThreadsCarryTheirNamesAndAreJoinedAtTheEnd) {
  const auto count = [](const std::vector<std::string>& names, std::string_view name) {
    return std::ranges::count(names, name);
  };
  Path path;
  auto names = thread_names();
  // The threads name themselves as they start.
  for (int i = 0; i < 1000 && count(names, "vrax-wintun-rx") + count(names, "vrax-wintun-tx") < 2; ++i) {
    // Retries for about two seconds at most, until both names are there.
    std::this_thread::sleep_for(2ms);
    names = thread_names();
  }
  EXPECT_EQ(count(names, "vrax-wintun-rx"), 1);
  EXPECT_EQ(count(names, "vrax-wintun-tx"), 1);
  path.device().shutdown();
  ASSERT_TRUE(path.wait_for_end());
  // Read without retrying: the threads must already be joined when the end callback runs.
  const auto after = thread_names();
  EXPECT_EQ(count(after, "vrax-wintun-rx"), 0);
  EXPECT_EQ(count(after, "vrax-wintun-tx"), 0);
}

TEST(PacketPath, AnEventLoopDestroyedUnderARunningPathTakesItDownCleanly) {
  auto device = std::make_shared<FakeTunDevice>();
  {
    // Declared before io, so the io_context is destroyed first, with the path still running on it.
    std::shared_ptr<CapturedTcpStream> kept;
    asio::io_context io;
    start_packet_path(
        io.get_executor(), device, {}, [&](std::shared_ptr<CapturedTcpStream> s) { kept = std::move(s); }, {}, [] {});
    // The SYN alone brings a stream to the handler; no closing ACK is injected here.
    device->inject(app_segment(tcp_flags::syn, app_isn, 0));
    device->inject(*build_udp_datagram({app, 40000, remote, 53}, text("query")));
    while (!kept) io.run_one();
    auto pending_read = asio::co_spawn(io, kept->read(), asio::use_future);
    // Runs the coroutine up to its wait, so the loop is destroyed with a suspended read.
    io.poll();
    EXPECT_EQ(pending_read.wait_for(0s), std::future_status::timeout);
    kept.reset();  // its clean-up is queued, never run
  }
  // The device threads were joined with the path.
  for (const auto& name : thread_names()) EXPECT_NE(name.rfind("vrax-wintun", 0), 0u) << name;
}

TEST(PacketPath, UdpDropsAreCountedExceptLoopback) {
  struct Case {
    std::string name;
    FlowKey key;
    // How far the drop counter must rise for this datagram.
    std::uint64_t counted;
  };
  const Case cases[] = {
      {"TUN network broadcast", {app, 40000, {{10, 7, 0, 255}}, 53}, 1},
      {"mDNS port", {app, 40000, remote, 5353}, 1},
      {"loopback", {app, 40000, {{127, 0, 0, 1}}, 53}, 0},
      {"ordinary datagram, drained for want of flows", {app, 40000, remote, 53}, 1},
  };
  Path path;
  std::uint16_t port = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = udp_dropped();
    path.device().inject(*build_udp_datagram(c.key, text("payload")));
    // The ingress handles packets in order: once this handshake is answered
    // the datagram has been dealt with.
    auto key = flow;
    // A new source port per case makes the SYN open a fresh flow instead of repeating an earlier
    // one.
    key.src_port = port++;
    path.device().inject(app_segment(tcp_flags::syn, app_isn, 0, {}, key));
    path.next_segment();
    // Allows about a second for a count that arrives late. With counted at 0 the loop does not
    // run, and the handshake above is what shows the datagram was handled.
    for (int i = 0; i < 500 && udp_dropped() < before + c.counted; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(udp_dropped(), before + c.counted);
  }
}

}  // namespace
