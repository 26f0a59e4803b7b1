#include "vrax-tun/proxy/udp_demultiplexer.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <string>

#include "tests/support/run_coroutine.hpp"
#include "tests/vrax-tun/tun_test_hosts.hpp"
#include "vrax-core/counters.hpp"
#include "vrax-tun/packet/dispatch.hpp"

namespace {

using namespace std::chrono_literals;
using vrax::Bytes;
using vrax::ByteSpan;
using namespace vrax::tun;
using namespace tun_test;

const FlowKey flow{app, 40000, remote, 53};

std::uint64_t dropped() { return vrax::snapshot()[static_cast<std::size_t>(vrax::Counter::TunUdpIngressDropped)]; }

// Demux drives one table over an io_context that the test runs by hand.
struct Demux {
  explicit Demux(std::size_t queue_capacity = 16, std::size_t max_flows = max_udp_flows)
      : queue(std::make_shared<UdpIngressQueue>(io.get_executor(), queue_capacity)),
        outbound(std::make_shared<OutboundPacketQueue>(16)),
        table(io.get_executor(), queue, outbound, 99, max_flows) {}
  // The writers end before the context goes.
  ~Demux() {
    table.close_all();
    run();
  }

  void feed(ByteSpan payload, FlowKey key = flow) { table.on_datagram({key, payload}, now); }
  IngressDatagram next() { return *support::run(io, queue->receive()); }
  void run() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::shared_ptr<UdpIngressQueue> queue;
  std::shared_ptr<OutboundPacketQueue> outbound;
  UdpDemultiplexer table;
  Instant now = Instant{} + 1h;
};

TEST(UdpDemultiplexer, OneEntryPerFlowAndItsSinkWritesRepliesBackToTheApplication) {
  Demux d;
  const Bytes query{1, 2, 3};
  d.feed(query);
  d.feed({});
  auto first = d.next();
  EXPECT_EQ(first.flow, flow);
  EXPECT_EQ(first.payload, query);
  auto second = d.next();
  EXPECT_TRUE(second.payload.empty());
  EXPECT_EQ(second.reply, first.reply);
  EXPECT_EQ(d.table.size(), 1u);

  // A payload too long for one datagram is cut to 65507 bytes.
  ASSERT_TRUE(first.reply->send(Bytes(70000, 7)));
  ASSERT_TRUE(first.reply->send(Bytes{9}));
  d.run();
  ASSERT_EQ(d.outbound->size(), 2u);
  for (const std::size_t len : {max_udp_payload, std::size_t{1}}) {
    const auto packet = d.outbound->pop();
    ASSERT_TRUE(packet);
    auto in = dispatch_packet(packet->bytes);
    ASSERT_TRUE(in);
    const auto& reply = std::get<UdpDatagram>(*in);
    EXPECT_EQ(reply.key, flow.reversed());
    EXPECT_EQ(reply.payload.size(), len);
  }
}

TEST(UdpDemultiplexer, SweepForgetsSilentFlowsAndTheNextDatagramStartsANewOne) {
  Demux d;
  d.feed({});
  auto sink = d.next().reply;
  d.now += 30s;
  d.feed({});  // refreshes
  d.next();
  d.now += 59s;
  d.table.sweep(d.now);
  EXPECT_EQ(d.table.size(), 1u);
  d.now += 1s;
  d.table.sweep(d.now);
  EXPECT_EQ(d.table.size(), 0u);
  EXPECT_FALSE(sink->is_open());  // its writer is told to end
  EXPECT_FALSE(sink->send(Bytes{1}));
  d.feed({});
  EXPECT_NE(d.next().reply, sink);
}

TEST(UdpDemultiplexer, AFlowWhoseWriterEndedIsReplaced) {
  Demux d;
  d.feed({});
  auto sink = d.next().reply;
  d.outbound->close();  // the packet path ended under the writer
  sink->send(Bytes{1});
  d.run();
  EXPECT_FALSE(sink->is_open());
  d.feed({});
  EXPECT_NE(d.next().reply, sink);
  d.table.sweep(d.now);
}

TEST(UdpDemultiplexer, RefusedDatagramsAreCountedAndTheQueueCaseWritesItsLine) {
  struct Case {
    std::string name;
    bool close_queue;
    std::string line;
  };
  const Case cases[] = {
      {"full", false, "tun-udp: ingress queue full, datagram dropped: no available capacity\n"},
      {"closed", true, "tun-udp: ingress queue full, datagram dropped: channel closed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Demux d(1);
    if (c.close_queue) d.queue->close();
    else d.feed({});
    const auto before = dropped();
    testing::internal::CaptureStderr();
    d.feed({});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(dropped(), before + 1);
  }
}

TEST(UdpDemultiplexer, TheTableIsBounded) {
  Demux d(16, 2);
  for (std::uint16_t port = 1; port <= 3; ++port) {
    auto key = flow;
    key.src_port = port;
    const auto before = dropped();
    d.feed({}, key);
    EXPECT_EQ(dropped(), before + (port == 3 ? 1 : 0));
  }
  EXPECT_EQ(d.table.size(), 2u);
}

}  // namespace
