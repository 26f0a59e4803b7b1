/*
 * Runs the UDP flow coroutine against a real loopback socket, with only the tunnel faked. A
 * datagram enters as the flow's first one or through its queue, crosses the fake tunnel to the
 * peer, and the answer returns as an IPv4 packet in the outbound queue, where the test parses it.
 * The flow and the peer have event loops on their own threads, so tests wait on a condition
 * variable or poll. The port must be set before a flow starts, and counters are compared as
 * differences because they outlast a single flow.
 */
#include "bin/vrax-client/tun/flows/udp_association.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "bin/vrax-client/direct/connection_io.hpp"
#include "tests/vrax-client/fake_tunnels.hpp"
#include "vrax-cloak/frame/cloak_record.hpp"
#include "vrax-cloak/frame/control_frame.hpp"
#include "vrax-cloak/frame/datagram.hpp"
#include "vrax-core/counters.hpp"
#include "vrax-tun/packet/ipv4_packet.hpp"
#include "vrax-tun/packet/udp_datagram.hpp"

namespace udp_association_test {
namespace {

using namespace vrax;
using namespace std::chrono_literals;
using asio::ip::udp;
using client::tun::AssociationPlan;
using inbound::nothrow;
using Clock = std::chrono::steady_clock;

const Ipv4 application{{10, 7, 0, 2}};
constexpr std::uint16_t application_port = 40'000;
// The address the application sent to: a fake IP, which the replies must keep.
const Ipv4 fake_ip{{198, 18, 0, 7}};

// ---- the remote host: a UDP socket on 127.0.0.1 ----

enum class PeerMode {
  Echo,    // sends every datagram back
  Sink,    // never answers
  Talker,  // answers the first datagram with `talker_replies` datagrams, 100 ms apart
};
// Also the number of passes in the keep-alive test: 12 steps of 100 ms make 1.2 s, over twice its
// 500 ms idle timeout.
constexpr int talker_replies = 12;

class UdpPeer {
 public:
  // Port 0 lets the system pick a free one. The socket is bound before the thread starts, so
  // port() is valid at once and early datagrams wait in the socket's buffer.
  explicit UdpPeer(PeerMode mode) : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, serve(mode), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The receive loop may be waiting for a datagram that never comes, so the loop has to be stopped
  // before the join can return.
  ~UdpPeer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve(PeerMode mode) {
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, nothrow);
      if (ec) co_return;
      if (mode == PeerMode::Echo) co_await socket_.async_send_to(asio::buffer(buffer.data(), n), from, nothrow);
      if (mode == PeerMode::Talker) {
        for (int i = 0; i < talker_replies; ++i) {
          co_await socket_.async_send_to(asio::buffer(std::string_view("tick")), from, nothrow);
          asio::steady_timer gap(io_, 100ms);
          co_await gap.async_wait(nothrow);
        }
        // Later datagrams get no answer, which lets the flow fall idle after the last tick.
        co_return;
      }
    }
  }

  asio::io_context io_;
  udp::socket socket_;
  std::thread thread_;
};

// ---- the flow's surroundings ----

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Leaves the dedicated flag and both timeouts at their defaults; a test changes what it needs
// before starting the flow. The upstream name is the one the tests pass to set_far_end.
AssociationPlan plan_to(TargetAddress target, std::uint16_t port) {
  AssociationPlan plan;
  plan.upstream = "default";
  plan.target = std::move(target);
  plan.port = port;
  return plan;
}

// Owns its payload, so it stays valid after the packet it was parsed from is gone.
struct Reply {
  tun::FlowKey key;
  Bytes payload;
};

std::uint64_t counter(Counter c) { return snapshot()[static_cast<std::size_t>(c)]; }

// FlowRun: one run_udp_association on a running event loop, with fake
// tunnels, a real flow queue and a real outbound packet queue.
class FlowRun {
 public:
  FlowRun() : tunnels_(std::make_shared<inbound_test::FakeTunnels>(io_)) {
    context_.egress.tunnels = tunnels_;
    context_.outbound = outbound_;
    // Two threads run the loop, so handlers can run in parallel. The context is filled in first,
    // because nothing locks it.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The flow uses the queue, and its completion handler uses the mutex, so it must end before the
  // members go. Closing both queues asks it to end, and the wait gives it 15 s. If no flow was
  // started the whole wait is spent, as nothing sets the end time.
  ~FlowRun() {
    queue_.close();
    outbound_->close();
    wait_ended(15s);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  inbound_test::FakeTunnels& tunnels() { return *tunnels_; }
  tun::OutboundPacketQueue& outbound() { return *outbound_; }
  client::tun::FlowQueue& queue() { return queue_; }

  // start runs the flow with `payload` as its first datagram to the fake IP.
  void start(AssociationPlan plan, std::string_view payload) { start(std::move(plan), bytes_of(payload)); }
  // Call it once per FlowRun: the end time is not cleared, so a second flow would look finished
  // already. The start time is taken before the spawn, so measured durations include the set-up.
  void start(AssociationPlan plan, Bytes payload) {
    started_ = Clock::now();
    // The strand keeps the flow's own steps from overlapping on the two loop threads.
    asio::co_spawn(asio::make_strand(io_),
                   client::tun::run_udp_association(std::move(plan), datagram(std::move(payload)), queue_, context_),
                   [this](std::exception_ptr) {
                     {
                       // The lock is released before the notify, so the woken thread does not run
                       // straight into a held mutex.
                       std::lock_guard lock(mutex_);
                       ended_at_ = Clock::now();
                     }
                     changed_.notify_all();
                   });
  }
  // Reads the port at the time of the call; without set_port the destination port is 0.
  tun::IngressDatagram datagram(Bytes payload) const {
    return {{application, application_port, fake_ip, port_}, std::move(payload), nullptr};
  }
  void set_port(std::uint16_t port) { port_ = port; }
  void send(std::string_view payload) {
    // ASSERT needs a function returning void, and a failure leaves only this function, not the
    // test that called it.
    ASSERT_EQ(queue_.offer(datagram(bytes_of(payload))), tun::OfferResult::Queued);
  }

  // wait_ended: how long the flow ran, once it has ended within `limit`.
  std::optional<Clock::duration> wait_ended(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a flow that has already ended returns at once.
    // The result is the flow's own running time, not the time spent waiting here.
    if (!changed_.wait_for(lock, limit, [this] { return ended_at_.has_value(); })) return std::nullopt;
    return *ended_at_ - started_;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_at_.has_value();
  }

  // next_reply: the next packet the flow wrote for the application, parsed.
  std::optional<Reply> next_reply(Clock::duration limit = 5s) {
    const auto deadline = Clock::now() + limit;
    // pop takes no time limit, so the size is polled until the deadline instead. The test thread
    // is the only one here that pops, so a packet seen now is still there for the pop.
    while (outbound_->size() == 0) {
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
    auto packet = outbound_->pop();
    if (!packet) return std::nullopt;
    auto ip = tun::parse_ipv4(packet->bytes);
    if (!ip || ip->protocol != tun::protocol_udp) return std::nullopt;
    auto datagram = tun::parse_udp(*ip);
    if (!datagram) return std::nullopt;
    return Reply{datagram->key, Bytes(datagram->payload.begin(), datagram->payload.end())};
  }

 private:
  asio::io_context io_;
  // Keeps run() from returning on both threads before the first flow is spawned.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<inbound_test::FakeTunnels> tunnels_;
  std::shared_ptr<tun::OutboundPacketQueue> outbound_ = std::make_shared<tun::OutboundPacketQueue>();
  client::tun::FlowQueue queue_{io_.get_executor()};
  client::tun::UdpFlowContext context_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point started_;
  std::optional<Clock::time_point> ended_at_;
  std::vector<std::thread> threads_;
};

// CapturedStderr captures standard error while it lives (and gives it back
// even when an assertion leaves the test early).
class CapturedStderr {
 public:
  // GoogleTest allows one capture of standard error at a time, so each must be ended before the
  // next loop pass begins another.
  CapturedStderr() { testing::internal::CaptureStderr(); }
  ~CapturedStderr() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // tun_udp_lines: the flow's own lines, and the end of the capture.
  std::vector<std::string> tun_udp_lines() {
    taken_ = true;
    std::vector<std::string> lines;
    std::istringstream in(testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("tun-udp: ")) lines.push_back(line);
    return lines;
  }

 private:
  bool taken_ = false;
};

Bytes pattern(std::size_t n) {
  Bytes out(n);
  // i * 7 repeats every 256 bytes, and i / 256 shifts each block by one: byte 0 is 0, byte 256 is
  // 1793 cut to 1. Blocks that are swapped or repeated therefore show up.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return out;
}

// ---- relaying ----

TEST(TunUdpAssociation, CarriesDatagramsBothWaysUntilTheQueueCloses) {
  UdpPeer peer(PeerMode::Echo);
  struct Case {
    bool dedicated;
    const char* label;
  };
  const Case cases[] = {{false, "tun-udp: open UDP_ASSOCIATE stream"},
                        {true, "tun-udp: open dedicated UDP_ASSOCIATE stream"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Up to the largest IPv4 UDP payload, which with this name fills one
    // record exactly.
    const std::vector<Bytes> payloads{bytes_of("first"), pattern(256), pattern(tun::max_udp_payload)};
    // Sizes 5, 256 and 65,507 add up to 65,768. The byte counters must grow by exactly this, so
    // they count payload without names or headers.
    std::uint64_t payload_bytes = 0;
    for (const auto& p : payloads) payload_bytes += p.size();
    const auto sent_before = counter(Counter::DataBytesSent);
    const auto received_before = counter(Counter::DataBytesReceived);
    const auto replies_before = counter(Counter::TunUdpRepliesSent);

    CapturedStderr logged;
    FlowRun flow;
    flow.set_port(peer.port());
    auto plan = plan_to(Domain{"echo.test"}, peer.port());
    plan.dedicated = c.dedicated;
    flow.start(plan, payloads[0]);
    // Offered without waiting for the stream to be ready, so the queue has to hold them, in order,
    // until it is.
    for (std::size_t i = 1; i < payloads.size(); ++i)
      ASSERT_EQ(flow.queue().offer(flow.datagram(payloads[i])), tun::OfferResult::Queued);
    for (const auto& expected : payloads) {
      auto reply = flow.next_reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->key, (tun::FlowKey{fake_ip, peer.port(), application, application_port}));
      EXPECT_EQ(reply->payload, expected);
    }
    flow.queue().close();
    // The counters below are read after the flow has ended, when it can no longer change them.
    EXPECT_TRUE(flow.wait_ended(5s));
    EXPECT_EQ(logged.tun_udp_lines(), std::vector<std::string>{});

    // One entry for three datagrams: the stream is opened once and reused.
    EXPECT_EQ(flow.tunnels().contexts(), std::vector<std::string>{c.label});
    const auto requests = flow.tunnels().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, frame::Command::UdpAssociate);
    EXPECT_EQ(requests[0].target, TargetAddress{Domain{"echo.test"}});
    EXPECT_EQ(requests[0].port, peer.port());
    for (const auto& [target, port] : flow.tunnels().datagram_targets()) {
      EXPECT_EQ(target, TargetAddress{Domain{"echo.test"}});
      EXPECT_EQ(port, peer.port());
    }
    EXPECT_EQ(flow.tunnels().datagram_targets().size(), payloads.size());
    EXPECT_EQ(counter(Counter::DataBytesSent) - sent_before, payload_bytes);
    EXPECT_EQ(counter(Counter::DataBytesReceived) - received_before, payload_bytes);
    EXPECT_EQ(counter(Counter::TunUdpRepliesSent) - replies_before, payloads.size());
  }
}

TEST(TunUdpAssociation, DropsADatagramTooLargeForOneRecordAndGoesOn) {
  UdpPeer peer(PeerMode::Echo);
  FlowRun flow;
  flow.set_port(peer.port());
  // A long name leaves no room in one record for the largest payload. Split
  // over two frames, its second half would reach the server as a record of
  // its own, here one the application wrote to another target.
  const TargetAddress long_name = Domain{std::string(200, 'a') + ".test"};
  const TargetAddress other{Ipv4{{127, 0, 0, 1}}};
  auto payload = pattern(tun::max_udp_payload);
  // Encoding an empty payload gives the size of the datagram header for that target, so this is
  // the number of payload bytes that would fit in the first record.
  const auto split_at = frame::max_record_payload - frame::encode_datagram(0, long_name, 0, {})->size();
  // What remains after the split, less the second header, so the inner frame ends exactly where
  // the payload does and would decode as a whole record.
  const auto smuggled_len = payload.size() - split_at - frame::encode_datagram(0, other, 0, {})->size();
  const auto smuggled = *frame::encode_datagram(7, other, peer.port(), Bytes(smuggled_len, 'S'));
  std::copy(smuggled.begin(), smuggled.end(), payload.begin() + static_cast<std::ptrdiff_t>(split_at));

  flow.start(plan_to(long_name, peer.port()), std::move(payload));
  flow.send("after");
  // The first reply must already be the small datagram, so the large one was neither answered nor
  // fatal to the flow.
  auto reply = flow.next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, bytes_of("after"));
  // A single entry, for the long name: neither half of the large datagram reached the tunnel's far
  // end, and the inner target was never used.
  EXPECT_EQ(flow.tunnels().datagram_targets(),
            (std::vector<std::pair<TargetAddress, std::uint16_t>>{{long_name, peer.port()}}));
}

TEST(TunUdpAssociation, ClosedOutboundQueueDropsTheReplyAndEndsTheFlow) {
  UdpPeer peer(PeerMode::Echo);
  const auto dropped_before = counter(Counter::TunUdpRepliesDropped);
  const auto sent_before = counter(Counter::TunUdpRepliesSent);
  FlowRun flow;
  flow.set_port(peer.port());
  // Closed before the start, so even the first reply finds no place in the queue.
  flow.outbound().close();
  flow.start(plan_to(Ipv4{{127, 0, 0, 1}}, peer.port()), "ping");
  EXPECT_TRUE(flow.wait_ended(5s));  // its own queue is still open
  EXPECT_EQ(counter(Counter::TunUdpRepliesDropped) - dropped_before, 1u);
  EXPECT_EQ(counter(Counter::TunUdpRepliesSent) - sent_before, 0u);
}

TEST(TunUdpAssociation, EndsWhenItsTunnelConnectionGoes) {
  UdpPeer peer(PeerMode::Echo);
  FlowRun flow;
  flow.set_port(peer.port());
  flow.start(plan_to(Ipv4{{127, 0, 0, 1}}, peer.port()), "ping");
  // A reply proves that the stream is up; closing earlier could test a failed set-up instead.
  ASSERT_TRUE(flow.next_reply());
  flow.tunnels().close_connections();
  EXPECT_TRUE(flow.wait_ended(5s));  // neither idle nor its queue closed
}

// ---- idle time-out ----

TEST(TunUdpAssociation, EndsAfterItsIdleTimeoutWithoutDatagrams) {
  UdpPeer peer(PeerMode::Sink);
  FlowRun flow;
  flow.set_port(peer.port());
  auto plan = plan_to(Ipv4{{127, 0, 0, 1}}, peer.port());
  plan.idle_timeout = 300ms;
  flow.start(plan, "hello");
  const auto ran = flow.wait_ended(5s);
  ASSERT_TRUE(ran);
  // The lower bound shows that the timeout ended the flow and not an early failure. The 5 s limit
  // above is loose to allow for slow machines.
  EXPECT_GE(*ran, 300ms);
}

// Each case keeps only one direction busy: Sink never answers, and with Talker the application
// sends nothing after its first datagram. Either direction alone must restart the idle timer.
TEST(TunUdpAssociation, DatagramsEitherWayKeepAFlowAlive) {
  struct Case {
    const char* title;
    PeerMode peer;
    bool application_keeps_sending;
  };
  const Case cases[] = {
      {"the application keeps sending", PeerMode::Sink, true},
      {"the remote keeps answering", PeerMode::Talker, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    UdpPeer peer(c.peer);
    FlowRun flow;
    flow.set_port(peer.port());
    auto plan = plan_to(Ipv4{{127, 0, 0, 1}}, peer.port());
    plan.idle_timeout = 500ms;
    flow.start(plan, "hello");
    // Over twice the idle timeout, with a datagram every 100 ms.
    for (int i = 0; i < talker_replies; ++i) {
      if (c.application_keeps_sending) flow.send("more");
      std::this_thread::sleep_for(100ms);
    }
    // About 1.2 s have passed, but the last datagram is only some 100 ms old, well inside the 500
    // ms timeout.
    EXPECT_FALSE(flow.ended());
    EXPECT_TRUE(flow.wait_ended(5s));  // and idle once the datagrams stop
  }
}

// ---- failed set-up ----

enum class Failure { DedicatedRefused, SharedRefused, ResetOnOpen, Silent, OtherControlFrame, Undecodable };

// Each case breaks a different step of the set-up and compares the whole log line, so a change of
// wording in the flow must be made here too.
TEST(TunUdpAssociation, WritesOneLineForEachFailedSetUpAndEnds) {
  const UdpPeer peer(PeerMode::Echo);
  const std::string target = "echo.test:" + std::to_string(peer.port());
  struct Case {
    Failure failure;
    bool dedicated;
    std::string line;
  };
  const Case cases[] = {
      {Failure::DedicatedRefused, true,
       "tun-udp: dedicated stream failed for " + target +
           " (tun-udp: open dedicated UDP_ASSOCIATE stream: acquire dedicated upstream: connection refused); "
           "refusing shared-pool fallback for realtime UDP"},
      {Failure::SharedRefused, false,
       "tun-udp: UDP_ASSOCIATE stream failed for " + target +
           ": tun-udp: open UDP_ASSOCIATE stream: acquire upstream: connection refused"},
      {Failure::ResetOnOpen, false, "tun-udp: stream closed before UdpAssocReady (target=" + target + ")"},
      {Failure::Silent, true,
       "tun-udp: timed out waiting for UdpAssocReady after 1s (target=" + target +
           ") — server may not support UDP_ASSOCIATE or outbound UDP is blocked"},
      {Failure::OtherControlFrame, false,
       "tun-udp: unexpected control frame waiting for UdpAssocReady (target=" + target +
           "): HeartbeatPong { nonce: [0, 0, 0, 1] }"},
      {Failure::Undecodable, false,
       "tun-udp: failed to decode UdpAssocReady (target=" + target + "): UnknownControlOp(153)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CapturedStderr logged;
    FlowRun flow;
    flow.set_port(peer.port());
    auto plan = plan_to(Domain{"echo.test"}, peer.port());
    plan.dedicated = c.dedicated;
    // The Silent case waits this out and prints it as "1s"; the other failures come from an answer
    // or a refusal, not from the timer.
    plan.ready_timeout = 1s;
    // The tunnels are set up before the start, since the flow may open its stream as soon as it is
    // spawned.
    switch (c.failure) {
      case Failure::DedicatedRefused: flow.tunnels().refuse_dedicated = true; break;
      case Failure::SharedRefused: flow.tunnels().refuse_opens = true; break;
      case Failure::ResetOnOpen: flow.tunnels().set_far_end("default", inbound_test::FarEnd::ResetOnOpen); break;
      case Failure::Silent: flow.tunnels().set_far_end("default", inbound_test::FarEnd::Silent); break;
      case Failure::OtherControlFrame:
        // A well-formed control frame of the wrong kind, so it decodes and is then rejected by
        // type; its nonce appears in the expected line.
        flow.tunnels().udp_first_reply = *frame::encode_control(frame::HeartbeatPong{{0, 0, 0, 1}});
        break;
      // 0x99 is 153, the number in the expected error.
      case Failure::Undecodable: flow.tunnels().udp_first_reply = Bytes{0x99}; break;
    }
    flow.start(plan, "never sent");
    const auto ran = flow.wait_ended(5s);
    // Read after the flow has ended, so its line is complete, and before the ASSERT, which may
    // leave the test.
    const auto lines = logged.tun_udp_lines();
    ASSERT_TRUE(ran);
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    // The first datagram was in hand all along, but must not go out before the association is
    // ready.
    EXPECT_TRUE(flow.tunnels().datagram_targets().empty());
    if (c.failure == Failure::Silent) {
      EXPECT_GE(*ran, 1s);
    }
    // A realtime flow whose dedicated stream failed takes no shared stream.
    if (c.failure == Failure::DedicatedRefused) {
      EXPECT_TRUE(flow.tunnels().contexts().empty());
    }
  }
}

}  // namespace
}  // namespace udp_association_test
