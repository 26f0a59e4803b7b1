/*
 * Runs real flow tasks on an event loop in a second thread and watches them from outside: by
 * whether their queue closes, by what they write to standard error and by how far the counters
 * move. Flows supplies the services a task needs, with a real rule set, a fake-IP pool and a
 * thread pool for process lookup. A test starts capturing standard error, starts a flow, waits for
 * it to finish or settle, and only then reads the captured text. The counters outlive a single
 * case, so they are compared with values taken before the flow started.
 */
#include "bin/vrax-client/tun/flows/udp_flows.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <mutex>
#include <sstream>
#include <thread>

#include "vrax-control/status/status_report.hpp"
#include "vrax-core/counters.hpp"
#include "vrax-routing/game/game_policy_log.hpp"

namespace udp_flows_test {
namespace {

using namespace vrax;
using namespace std::chrono_literals;
using client::tun::FlowQueue;
using client::tun::UdpFlowContext;
using tun::FlowKey;
using tun::IngressDatagram;

const Ipv4 application{{10, 7, 0, 2}};
const Ipv4 public_host{{93, 184, 216, 34}};
const Bytes stun_binding{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Bytes quic_initial{0xC3, 0x00, 0x00, 0x00, 0x01, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
const Bytes plain{0x01, 0x02, 0x03};

std::uint64_t counter(Counter c) { return snapshot()[static_cast<std::size_t>(c)]; }

struct FlowSetup {
  bool native_udp = false;
  bool block_quic = false;
  std::vector<std::string> game_names;
  // Without a value no process lookup is installed at all, which is different from a lookup that
  // finds nothing.
  std::optional<std::string> process;  // the owner of every flow
};

// Flows: flow tasks on a running event loop, with a real rule set (the name
// blocked.test is blocked, everything else goes to "default"), a real
// fake-IP pool and a blocking pool for the attribution.
class Flows {
 public:
  explicit Flows(const FlowSetup& setup) {
    auto config = std::make_shared<config::ClientConfig>();
    config::UpstreamConfig upstream;
    upstream.id = "default";
    config->upstreams.push_back(upstream);
    config->effective_default_upstream = "default";
    config->native_udp_enabled = setup.native_udp;
    config->block_udp_443_quic = setup.block_quic;
    config->tanquil_process_names = setup.game_names;
    config::RoutingConfig routing;
    routing.default_action.kind = "proxy";
    routing.default_action.upstream = "default";
    config::RuleConfig blocked;
    blocked.action.kind = "block";
    blocked.match_domain_exact = {"blocked.test"};
    routing.rules = {blocked};
    config->routing = routing;
    // "default" is the one upstream the rules may name here, and it matches both the upstream's id
    // and the default action above.
    auto rules = routing::RuleSet::compile(*config->routing, {"default"}, {}, nullptr);
    // Thrown because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (!rules) throw std::runtime_error("test rules do not compile");

    auto services = std::make_shared<client::tun::TunRelayServices>();
    services->config = config;
    services->router = std::make_shared<const routing::RuleSet>(std::move(*rules));
    // The same pool that fake_ip_for uses, so an address handed out to a test can be turned back
    // into its name by the flow.
    services->fake_ips = fake_ips_;
    services->blocking = blocking_.get_executor();
    if (setup.process) {
      services->process_name_of = [this, name = *setup.process](const SocketAddress&) {
        // Notes which thread the lookup runs on. It must be the pool's, since a slow lookup on the
        // event loop would hold up every flow there.
        on_blocking_pool_ = blocking_.get_executor().running_in_this_thread();
        return std::optional<std::string>(name);
      };
    }
    auto context = std::make_shared<UdpFlowContext>();
    context->services = services;
    context->egress.health = std::make_shared<routing::HealthyUpstreams>();
    context->game = game::GameSettings::from_config(*config);
    context->outbound = std::make_shared<tun::OutboundPacketQueue>();
    context->drop_log = std::make_shared<client::tun::UdpDropLog>();
    context->game_log = std::make_shared<client::tun::GamePolicyWriter>();
    context_ = context;
    // Started last, when the context is complete, since the new thread uses the members at once.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The loop is stopped and its thread joined before any member is destroyed. Without the join,
  // destroying the running std::thread would terminate the program.
  ~Flows() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // The test and the flow task share the queue, and its closing is how a test learns that the flow
  // has ended. The queue is built on this object's event loop, so the caller must let go of it
  // before Flows is destroyed.
  std::shared_ptr<FlowQueue> start(Ipv4 destination, std::uint16_t port, const Bytes& payload) {
    auto queue = std::make_shared<FlowQueue>(io_.get_executor());
    client::tun::start_udp_flow(io_.get_executor(), IngressDatagram{key(destination, port), payload, nullptr}, queue,
                                false, context_);
    return queue;
  }
  Ipv4 fake_ip_for(std::string_view name) { return fake_ips_->fake_ip_for(name); }
  static FlowKey key(Ipv4 destination, std::uint16_t port) { return {application, 40000, destination, port}; }
  bool attributed_on_blocking_pool() const { return on_blocking_pool_; }

 private:
  asio::io_context io_;
  // Keeps run() from returning while no flow has been started yet or the loop is idle between
  // flows.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool blocking_{1};
  std::shared_ptr<dns::FakeIpPool> fake_ips_ = std::make_shared<dns::FakeIpPool>(100);
  std::shared_ptr<const UdpFlowContext> context_;
  // Atomic because the pool's thread writes it and the test's thread reads it.
  std::atomic<bool> on_blocking_pool_ = false;
  std::thread thread_;
};

// ended: the flow closed its queue within a few seconds.
bool ended(const FlowQueue& queue) {
  // Checks up to 500 times, 10 ms apart, so it waits about 5 s at most and returns as soon as the
  // queue closes.
  for (int i = 0; i < 500 && queue.is_open(); ++i) std::this_thread::sleep_for(10ms);
  return !queue.is_open();
}

// flow_lines: the flows' own lines in captured standard error, without the
// route log's.
std::vector<std::string> flow_lines(const std::string& logged) {
  std::vector<std::string> lines;
  std::istringstream in(logged);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("route ")) lines.push_back(line);
  return lines;
}

// Uses the program's own formatter, so the test checks which reason is logged and for which
// target, not the wording. An empty app stands for a flow without a known process.
std::string policy_line(const char* app, const char* target, game::GameReason reason) {
  return game::game_policy_line(app, target, {game::GameDecision::Drop, reason}, false);
}

struct EndCase {
  const char* title;
  FlowSetup setup;
  Ipv4 destination;  // {} for the fake IP of blocked.test
  std::uint16_t port;
  const Bytes& payload;
  std::vector<std::string> lines;
  bool opened;   // counted in tun_udp_flows_opened
  bool refused;  // counted as a game UDP refusal
};

FlowSetup with(bool native_udp, std::vector<std::string> names, std::optional<std::string> process) {
  FlowSetup setup;
  setup.native_udp = native_udp;
  setup.game_names = std::move(names);
  setup.process = std::move(process);
  return setup;
}

TEST(UdpFlowTask, EndsFlowsNothingCarries) {
  // Opened and refused are independent. The discovery packet is dropped before it counts as an
  // opened flow; the unknown fake IP and the blocked name count as opened but end silently; the
  // last two cases count both ways.
  const EndCase cases[] = {
      {"discovery",
       {},
       Ipv4{{239, 255, 255, 250}},
       1900,
       plain,
       {"tun-udp: drop local discovery/broadcast packet to 239.255.255.250:1900"},
       false,
       false},
      {"fake IP the pool does not know", {}, Ipv4{{198, 18, 9, 9}}, 9999, plain, {}, true, false},
      {"blocked name", {}, {}, 9999, plain, {}, true, false},
      {"Marathon profile without a realtime path",
       with(false, {"marathon.exe"}, "Marathon.exe"),
       public_host,
       7000,
       plain,
       {policy_line("Marathon.exe", "93.184.216.34:7000", game::GameReason::NativeUdpDisabled),
        game::tanquil_unavailable_line("93.184.216.34:7000", "native UDP is unavailable")},
       true,
       true},
      {"native side channel missing",
       with(true, {}, std::nullopt),
       public_host,
       3478,
       stun_binding,
       {"tun-udp: native UDP side-channel failed for 93.184.216.34:3478: not built into this client",
        policy_line("", "93.184.216.34:3478", game::GameReason::NativeUdpUnavailable),
        game::tanquil_unavailable_line("93.184.216.34:3478",
                                       "native UDP side-channel unavailable: not built into this client")},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A new Flows for each case, so no fake IP or log state passes from one to the next.
    Flows flows(c.setup);
    const auto opened = counter(Counter::TunUdpFlowsOpened);
    const auto refusals = control::game_udp_refusals.load();
    // The address of blocked.test exists only once this case's pool has given it out, so the table
    // marks it with an empty destination.
    const Ipv4 destination = c.destination == Ipv4{} ? flows.fake_ip_for("blocked.test") : c.destination;
    testing::internal::CaptureStderr();
    auto queue = flows.start(destination, c.port, c.payload);
    // The wait must finish before the captured text is fetched, or lines could be missing. The
    // result is asserted only after the capture has ended, so a failure does not leave standard
    // error captured.
    const bool flow_ended = ended(*queue);
    const auto logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(flow_ended);
    EXPECT_EQ(flow_lines(logged), c.lines);
    EXPECT_EQ(counter(Counter::TunUdpFlowsOpened), opened + (c.opened ? 1 : 0));
    EXPECT_EQ(control::game_udp_refusals.load(), refusals + (c.refused ? 1 : 0));
    if (c.setup.process) {
      EXPECT_TRUE(flows.attributed_on_blocking_pool());
    }
  }
}

TEST(UdpFlowTask, SwallowsQuicUntilItsQueueCloses) {
  FlowSetup setup;
  setup.block_quic = true;
  Flows flows(setup);
  testing::internal::CaptureStderr();
  auto queue = flows.start(public_host, 443, quic_initial);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(queue->offer(IngressDatagram{Flows::key(public_host, 443), quic_initial, nullptr}),
              tun::OfferResult::Queued);
  // Gives the task time to take the datagrams before the check that it is still running.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(queue->is_open());  // the flow stays, so its datagrams start no new flows
  queue->close();
  std::this_thread::sleep_for(50ms);
  // One line for all 21 datagrams, the first and the 20 offered after it. Closing the queue adds
  // none.
  EXPECT_EQ(
      flow_lines(testing::internal::GetCapturedStderr()),
      std::vector<std::string>{"tun-udp: drop generic UDP/443 in stable mode; app should fall back to TCP HTTPS"});
}

}  // namespace
}  // namespace udp_flows_test
