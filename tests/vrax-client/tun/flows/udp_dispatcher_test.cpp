#include "bin/vrax-client/tun/flows/udp_dispatcher.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "vrax-core/counters.hpp"

namespace udp_dispatcher_test {
namespace {

using namespace vrax;
using namespace std::chrono_literals;
using client::tun::FlowQueue;
using tun::FlowKey;
using tun::IngressDatagram;

const Ipv4 application{{10, 7, 0, 2}};

FlowKey key(std::uint16_t src_port, std::uint8_t peer, std::uint16_t dst_port = 9000) {
  return {application, src_port, Ipv4{{93, 184, 216, peer}}, dst_port};
}

// datagram: its payload is `tag`, two bytes big-endian.
IngressDatagram datagram(const FlowKey& flow, int tag) {
  return {flow, Bytes{static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)}, nullptr};
}
int tag_of(const IngressDatagram& d) { return d.payload.at(0) << 8 | d.payload.at(1); }

// PeerToPeer classifies every datagram from source port 5000.
class PeerToPeer final : public client::tun::P2pClassifier {
 public:
  bool is_p2p(const IngressDatagram& d) override { return d.flow.src_port == 5000; }
  void expire(std::chrono::steady_clock::time_point) override { ++expiries; }
  int expiries = 0;
};

struct Started {
  IngressDatagram first;
  std::shared_ptr<FlowQueue> queue;
  bool game_p2p;
};

// Dispatcher: the dispatcher on a loop the test turns by hand, with a
// starter that records every flow it is asked to start.
class Dispatcher {
  // First, so that it outlives the queues the flows were given.
  asio::io_context io_;

 public:
  explicit Dispatcher(client::tun::UdpDispatcherLimits limits = {}) {
    auto record = [this](IngressDatagram first, std::shared_ptr<FlowQueue> queue, bool game_p2p) {
      started.push_back({std::move(first), std::move(queue), game_p2p});
    };
    asio::co_spawn(io_, client::tun::run_udp_dispatcher(ingress_, record, drop_log_, p2p_, limits),
                   [this](std::exception_ptr) { ended = true; });
  }

  void send(IngressDatagram d) {
    ASSERT_EQ(ingress_->offer(std::move(d)), tun::OfferResult::Queued);
    settle();
  }
  void close_ingress() {
    ingress_->close();
    settle();
  }
  // settle runs everything that is ready, timers aside.
  void settle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }
  void run_for(std::chrono::milliseconds time) {
    io_.restart();
    io_.run_for(time);
  }
  // queued: the tags waiting in `queue`, which is emptied.
  std::vector<int> queued(FlowQueue& queue) {
    std::vector<int> tags;
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto next = co_await queue.receive();
            if (!next) break;
            tags.push_back(tag_of(*next));
          }
          done = true;
        },
        asio::detached);
    settle();
    queue.close();
    settle();
    EXPECT_TRUE(done);
    return tags;
  }
  int expiries() const { return p2p_->expiries; }

  std::vector<Started> started;
  bool ended = false;

 private:
  std::shared_ptr<tun::UdpIngressQueue> ingress_ = std::make_shared<tun::UdpIngressQueue>(io_.get_executor());
  std::shared_ptr<client::tun::UdpDropLog> drop_log_ = std::make_shared<client::tun::UdpDropLog>();
  std::shared_ptr<PeerToPeer> p2p_ = std::make_shared<PeerToPeer>();
};

TEST(UdpDispatcher, FullFlowDropsTheNewestAndKeepsTheFirst) {
  Dispatcher dispatcher;
  testing::internal::CaptureStderr();
  // The first datagram goes to the starter; 256 fill the queue; 10 more find it full.
  for (int tag = 0; tag < 1 + 256 + 10; ++tag) dispatcher.send(datagram(key(40000, 1), tag));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tun-udp: UDP flow queue saturated for src_addr=10.7.0.2:40000; dropping newest datagram to preserve NAT "
            "mapping\n");
  ASSERT_EQ(dispatcher.started.size(), 1u);
  EXPECT_EQ(tag_of(dispatcher.started[0].first), 0);
  std::vector<int> expected;
  for (int tag = 1; tag <= 256; ++tag) expected.push_back(tag);
  EXPECT_EQ(dispatcher.queued(*dispatcher.started[0].queue), expected);
}

TEST(UdpDispatcher, KeysMakeFlowsAndEndedFlowsMakeWay) {
  Dispatcher dispatcher;
  dispatcher.send(datagram(key(40000, 1), 1));
  dispatcher.send(datagram(key(40000, 1), 2));  // the same flow
  dispatcher.send(datagram(key(40000, 2), 3));  // another peer
  dispatcher.send(datagram(key(40001, 1), 4));  // another application socket
  ASSERT_EQ(dispatcher.started.size(), 3u);
  EXPECT_EQ(dispatcher.started[1].first.flow, key(40000, 2));
  EXPECT_EQ(dispatcher.started[2].first.flow, key(40001, 1));
  EXPECT_FALSE(dispatcher.started[0].game_p2p);

  // The first flow ends: its key's next datagram starts a new flow.
  dispatcher.started[0].queue->close();
  dispatcher.send(datagram(key(40000, 1), 5));
  ASSERT_EQ(dispatcher.started.size(), 4u);
  EXPECT_EQ(tag_of(dispatcher.started[3].first), 5);
  EXPECT_TRUE(dispatcher.started[3].queue->is_open());
}

TEST(UdpDispatcher, PeerToPeerDatagramsShareTheirSourcesFlow) {
  Dispatcher dispatcher;
  dispatcher.send(datagram(key(5000, 1), 1));
  dispatcher.send(datagram(key(5000, 2, 7777), 2));
  dispatcher.send(datagram(key(5000, 3, 3478), 3));
  ASSERT_EQ(dispatcher.started.size(), 1u);
  EXPECT_TRUE(dispatcher.started[0].game_p2p);
  EXPECT_EQ(dispatcher.started[0].first.flow, key(5000, 1));  // the datagram keeps its destination
  EXPECT_EQ(dispatcher.queued(*dispatcher.started[0].queue), (std::vector<int>{2, 3}));
}

TEST(UdpDispatcher, ClosingTheIngressClosesEveryFlow) {
  Dispatcher dispatcher;
  dispatcher.send(datagram(key(40000, 1), 1));
  dispatcher.send(datagram(key(40001, 1), 2));
  dispatcher.close_ingress();
  EXPECT_TRUE(dispatcher.ended);
  for (const auto& flow : dispatcher.started) EXPECT_FALSE(flow.queue->is_open());
}

TEST(UdpDispatcher, BoundedTableAndHousekeeping) {
  client::tun::UdpDispatcherLimits limits;
  limits.housekeeping = 20ms;
  limits.max_flows = 2;
  Dispatcher dispatcher(limits);
  dispatcher.send(datagram(key(40000, 1), 1));
  dispatcher.send(datagram(key(40001, 1), 2));

  const auto dropped_before = snapshot()[static_cast<std::size_t>(Counter::TunUdpIngressDropped)];
  testing::internal::CaptureStderr();
  dispatcher.send(datagram(key(40002, 1), 3));
  dispatcher.send(datagram(key(40000, 1), 4));  // a known key still gets through
  const auto logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(snapshot()[static_cast<std::size_t>(Counter::TunUdpIngressDropped)], dropped_before + 1);
  EXPECT_EQ(logged,
            "tun-udp: UDP flow table full (2 flows); dropping datagram of a new flow from src_addr=10.7.0.2:40002\n");
  ASSERT_EQ(dispatcher.started.size(), 2u);

  // An ended flow leaves the table at the next tick, with no datagram to wake
  // the dispatcher; the classifier's records expire on the same tick.
  dispatcher.started[1].queue->close();
  dispatcher.run_for(100ms);
  EXPECT_GT(dispatcher.expiries(), 0);
  dispatcher.send(datagram(key(40002, 1), 5));
  ASSERT_EQ(dispatcher.started.size(), 3u);
  EXPECT_EQ(dispatcher.started[2].first.flow, key(40002, 1));
}

}  // namespace
}  // namespace udp_dispatcher_test
