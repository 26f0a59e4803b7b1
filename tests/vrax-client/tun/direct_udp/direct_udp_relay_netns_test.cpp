/*
 * Drives direct UDP relays and the one-shot sender over real sockets in a network namespace, and
 * checks the replies, the log lines and the route commands. The test thread puts datagrams into a
 * flow queue, a relay on the lab's loop thread sends them to echo sockets, and the replies return
 * as packets in the outbound queue, which next_reply parses. How each relay ended crosses back to
 * the test thread under a mutex. The fixture has to add the host addresses before a lab is built,
 * because the lab binds its echo sockets to them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "bin/vrax-client/tun/direct_udp/direct_udp_once.hpp"
#include "bin/vrax-client/tun/direct_udp/direct_udp_relay.hpp"
#include "tests/vrax-client/tun/fake_route_commands.hpp"
#include "tests/vrax-tun/network_namespace.hpp"
#include "vrax-core/fake_ip_range.hpp"
#include "vrax-tun/packet/udp_datagram.hpp"

namespace direct_udp_netns_test {
namespace {

using namespace vrax;
using namespace std::chrono_literals;
using asio::ip::udp;
using client::tun::DirectUdpFlow;
using client::tun::DirectUdpResult;
using client::tun::DirectUdpTimings;
using client::tun::FlowQueue;
using tun::FlowKey;

// Both hosts are addresses of the namespace's loopback device, which stands
// in for the physical device: datagrams to them never leave the namespace.
const Ipv4 application{{10, 7, 0, 2}};
// The two host addresses are repeated as text in SetUp's shell command and in the expected log
// lines, so a change here has to be made there too.
const Ipv4 lan_host{{10, 99, 0, 1}};
const Ipv4 public_host{{198, 51, 100, 7}};
const Ipv4 gateway{{10, 99, 0, 254}};
constexpr std::uint16_t echo_port = 7001;
constexpr std::uint16_t game_port = 27015;  // a public game port: direct is allowed there
// The route commands as FakeCommands records them, spelled out from public_host and gateway; tests
// compare the whole list of calls with these strings.
const std::string install_public = "replace 198.51.100.7/32 via 10.99.0.254";
const std::string remove_public = "delete 198.51.100.7/32 via 10.99.0.254";
// With this token co_await yields a tuple that starts with the error code instead of throwing,
// which lets echo_loop leave quietly on an error.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// NamespaceNames: game.test is the public host; nothing else resolves.
class NamespaceNames final : public inbound::DirectNameLookup {
 public:
  // The failure text ends up word for word in the relay's log line and in error_text, so the tests
  // for nowhere.test depend on it.
  asio::awaitable<std::expected<std::vector<IpAddress>, std::string>> lookup(std::string name) override {
    if (name == "game.test") co_return std::vector<IpAddress>{IpAddress{public_host}};
    co_return std::unexpected("no answer for " + name);
  }
};

// Builds a rule with an action and no match; callers add the match themselves, or take just the
// action, as the default action does.
config::RuleConfig rule(std::string kind, std::optional<std::string> upstream = std::nullopt) {
  config::RuleConfig r;
  r.action.kind = std::move(kind);
  r.action.upstream = std::move(upstream);
  return r;
}

// Rules: blocked.test -> block; tunnel.test and 10.98.0.0/16 -> proxy(default);
// everything else direct. "game.exe" is a game process.
std::shared_ptr<config::ClientConfig> make_config() {
  // The id "default" has to agree in three places: the upstream added here, the proxy rules, and
  // the upstream list that the lab hands to RuleSet::compile.
  auto config = std::make_shared<config::ClientConfig>();
  config::UpstreamConfig upstream;
  upstream.id = "default";
  config->upstreams.push_back(upstream);
  config->effective_default_upstream = "default";
  config->tanquil_process_names = {"game.exe"};
  // The tun section starts out absent, so it has to be created before split_direct can be set
  // through it.
  config->tun.emplace();
  config->tun->split_direct = true;
  config::RoutingConfig routing;
  routing.default_action = rule("direct").action;
  auto blocked = rule("block");
  blocked.match_domain_exact = {"blocked.test"};
  auto tunnelled = rule("proxy", "default");
  tunnelled.match_domain_exact = {"tunnel.test"};
  auto tunnelled_lan = rule("proxy", "default");
  tunnelled_lan.match_cidr = {"10.98.0.0/16"};
  routing.rules = {blocked, tunnelled, tunnelled_lan};
  config->routing = routing;
  return config;
}

// A packet as the application would receive it: the key runs from the peer's address and port to
// the application's, the reverse of the key in datagram().
struct Reply {
  FlowKey key;
  std::string payload;
};

// DirectUdpLab: relays on an event loop of their own thread, with fake route
// commands, a real rule set and fake-IP pool, echo peers on the namespace's
// hosts, and the device's outbound queue read by the test.
class DirectUdpLab {
 public:
  // Without a gateway both the physical route and the lease table stay unset, which is the state
  // the "requires a physical gateway" case needs. Rules that do not compile throw here, before the
  // thread exists.
  explicit DirectUdpLab(bool with_gateway = true) {
    auto services = std::make_shared<client::tun::TunRelayServices>();
    services->config = make_config();
    auto rules = routing::RuleSet::compile(*services->config->routing, {"default"}, {}, nullptr);
    if (!rules) throw std::runtime_error("test rules do not compile");
    services->router = std::make_shared<const routing::RuleSet>(std::move(*rules));
    services->fake_ips = fake_ips_;
    if (with_gateway) {
      services->physical_route = platform::DefaultRoute{gateway, "lo"};
      // No linger of its own after release, as direct TCP's table.
      services->host_routes = client::tun::HostRouteLeaseTable::create(gateway, commands_, io_.get_executor(),
                                                                       blocking_.get_executor(), 0s);
    }
    services->blocking = blocking_.get_executor();
    context_.services = services;
    context_.egress.health = std::make_shared<routing::HealthyUpstreams>();
    context_.egress.direct_names = std::make_shared<NamespaceNames>();
    context_.game = game::GameSettings::from_config(*services->config);
    context_.outbound = outbound_;
    context_.drop_log = std::make_shared<client::tun::UdpDropLog>();
    // The echo sockets are bound here, before a relay can start, so a first datagram finds its
    // peer already listening.
    echo(lan_host, echo_port);
    echo(public_host, game_port);
    // Started last, so that the loop never sees a half-filled context_. A new thread inherits the
    // network namespace of the thread that creates it, so sockets opened on the loop belong to the
    // same namespace as the test's.
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closing the queues makes the relays finish, and their completion handlers still need the
  // running loop, so the wait comes before the loop is stopped. Both threads are joined before the
  // members they use are destroyed.
  ~DirectUdpLab() {
    for (auto& queue : queues_) queue->close();
    eventually([&] {
      std::lock_guard lock(mutex_);
      return results_.size() == queues_.size();
    });
    work_.reset();
    io_.stop();
    thread_.join();
    blocking_.join();
  }

  vrax_test::FakeCommands& commands() { return *commands_; }
  // Also enters the name in this lab's pool, which start and once rely on to turn the address back
  // into a name.
  Ipv4 fake_ip_for(std::string_view name) { return fake_ips_->fake_ip_for(name); }

  // start runs a relay for the flow of the application's port `app_port`
  // whose first datagram goes to `destination`; it returns the relay's number.
  std::size_t start(std::uint16_t app_port, Ipv4 destination, std::uint16_t port, std::string payload,
                    DirectUdpTimings timings = {}, std::optional<std::string> process = std::nullopt) {
    auto queue = std::make_shared<FlowQueue>(io_.get_executor());
    DirectUdpFlow flow{destination, std::move(process)};
    // A flow to a fake IP carries the name as its target. The lookup is dereferenced unchecked, so
    // the address must have come from fake_ip_for on this same lab.
    if (is_fake_ip(destination)) flow.target = Domain{*fake_ips_->name_for_fake_ip(destination)};
    // The number is the relay's index in queues_ and app_ports_ and its key in results_, so both
    // vectors must grow by one on each start.
    const std::size_t number = queues_.size();
    // The relay is given *queue, not the shared pointer, so the lab keeps the queue for its whole
    // life, even after the relay has ended.
    queues_.push_back(queue);
    // On a strand of its own, as the flow task runs it.
    asio::co_spawn(
        asio::make_strand(io_),
        client::tun::run_direct_udp_relay(std::move(flow), datagram(app_port, destination, port, payload), *queue,
                                          context_, timings),
        [this, number](std::exception_ptr failure, DirectUdpResult result) {
          // This handler runs on the loop thread while the test thread may be reading results_.
          std::lock_guard lock(mutex_);
          // An exception is stored as an error with the text "threw", so it shows up in a
          // comparison of error_text instead of looking like a normal end.
          if (failure)
            result = std::unexpected(client::tun::DirectUdpError{client::tun::DirectUdpErrc::Socket, "threw"});
          results_.emplace(number, std::move(result));
        });
    app_ports_.push_back(app_port);
    return number;
  }
  // once: the one-shot sender's outcome for a datagram from `app_port`.
  DirectUdpResult once(std::uint16_t app_port, Ipv4 destination, std::uint16_t port, std::string payload,
                       std::chrono::milliseconds reply_idle) {
    // Blocks the test thread until the sender reports, with no time limit. It must not be called
    // on the loop thread, which has to be free to run the coroutine.
    TargetAddress target = destination;
    if (is_fake_ip(destination)) target = Domain{*fake_ips_->name_for_fake_ip(destination)};
    std::promise<DirectUdpResult> done;
    auto result = done.get_future();
    asio::co_spawn(io_,
                   client::tun::send_direct_once(datagram(app_port, destination, port, payload), std::move(target),
                                                 context_, reply_idle),
                   [&done](std::exception_ptr failure, DirectUdpResult r) {
                     // The handler can hold `done` by reference because get() below keeps this
                     // stack frame in place until the value is set.
                     if (failure)
                       r = std::unexpected(client::tun::DirectUdpError{client::tun::DirectUdpErrc::Socket, "threw"});
                     done.set_value(std::move(r));
                   });
    return result.get();
  }
  void send(std::size_t relay, Ipv4 destination, std::uint16_t port, std::string payload) {
    // ASSERT_EQ needs a function that returns void. A failure leaves send but not the test that
    // called it, which runs on with the failure recorded.
    ASSERT_EQ(queues_[relay]->offer(datagram(app_ports_[relay], destination, port, std::move(payload))),
              tun::OfferResult::Queued);
  }
  void close(std::size_t relay) { queues_[relay]->close(); }
  // result: how the relay ended, once it has (within a few seconds).
  std::optional<DirectUdpResult> result(std::size_t relay) {
    // The predicate locks for each poll and lets go between polls, so the handler can store its
    // result. The lookup is then repeated under a new lock, and nullopt means the relay was still
    // running when the time ran out.
    eventually([&] {
      std::lock_guard lock(mutex_);
      return results_.contains(relay);
    });
    std::lock_guard lock(mutex_);
    const auto found = results_.find(relay);
    if (found == results_.end()) return std::nullopt;
    return found->second;
  }
  // Looks once without waiting, so a false answer speaks for this moment alone.
  bool ended(std::size_t relay) {
    std::lock_guard lock(mutex_);
    return results_.contains(relay);
  }

  // next_reply: the next packet the relays wrote toward the application.
  std::optional<Reply> next_reply(std::chrono::milliseconds within = 5s) {
    // The test thread is the one reader of this queue, so a packet seen by size() is still there
    // for pop(). Tests pass a short limit when they expect nothing to arrive.
    if (!eventually([&] { return outbound_->size() > 0; }, within)) return std::nullopt;
    const auto packet = outbound_->pop();
    const auto ip = tun::parse_ipv4(packet->bytes);
    // A packet that does not parse as IPv4 and UDP also gives nullopt, and it has already been
    // taken from the queue.
    if (!ip) return std::nullopt;
    const auto udp_datagram = tun::parse_udp(*ip);
    if (!udp_datagram) return std::nullopt;
    return Reply{udp_datagram->key, std::string(udp_datagram->payload.begin(), udp_datagram->payload.end())};
  }
  // echo_through: the relay still carries datagrams: an echo comes back.
  bool echo_through(std::size_t relay, const std::string& payload) {
    // next_reply takes the oldest packet. If an earlier datagram had wrongly produced a packet,
    // that one would be compared with `payload` and the check would fail, so tests use a different
    // payload for the probe.
    send(relay, lan_host, echo_port, payload);
    const auto reply = next_reply();
    return reply && reply->payload == payload &&
           reply->key == FlowKey{lan_host, echo_port, application, app_ports_[relay]};
  }

  template <typename Done>
  static bool eventually(Done done, std::chrono::milliseconds within = 10s) {
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero. It is called with no lock held and has to take its own.
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  static tun::IngressDatagram datagram(std::uint16_t app_port, Ipv4 destination, std::uint16_t port,
                                       const std::string& payload) {
    // The key runs from the application to the destination. Replies are expected with the two ends
    // swapped.
    return {FlowKey{application, app_port, destination, port}, Bytes(payload.begin(), payload.end()), nullptr};
  }
  void echo(Ipv4 address, std::uint16_t port) {
    auto socket = std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::address_v4(address.octets), port));
    asio::co_spawn(io_, echo_loop(socket), asio::detached);
  }
  static asio::awaitable<void> echo_loop(std::shared_ptr<udp::socket> socket) {
    std::array<char, 2048> buffer{};
    for (;;) {
      udp::endpoint sender;
      // Echoes one datagram at a time to whoever sent it. A receive error ends the loop, while the
      // outcome of the send is ignored.
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), sender, nothrow);
      if (ec) co_return;
      co_await socket->async_send_to(asio::buffer(buffer.data(), n), sender, nothrow);
    }
  }

  // Declared first and so destroyed last: the work guard, the queues and the lease table were all
  // given its executor.
  asio::io_context io_;
  // Keeps run() from returning when the loop has nothing pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool blocking_{1};
  std::shared_ptr<vrax_test::FakeCommands> commands_ = std::make_shared<vrax_test::FakeCommands>();
  std::shared_ptr<dns::FakeIpPool> fake_ips_ = std::make_shared<dns::FakeIpPool>(100);
  std::shared_ptr<tun::OutboundPacketQueue> outbound_ = std::make_shared<tun::OutboundPacketQueue>();
  // Filled in by the constructor and then handed to each relay and one-shot sender, so it has to
  // outlive them.
  client::tun::UdpFlowContext context_;
  std::vector<std::shared_ptr<FlowQueue>> queues_;
  std::vector<std::uint16_t> app_ports_;
  // Guards results_ alone. queues_ and app_ports_ are used from the test thread only and need no
  // lock.
  std::mutex mutex_;
  std::map<std::size_t, DirectUdpResult> results_;
  std::thread thread_;
};

// tun_udp_lines: the relay's own lines in captured standard error (the route
// log writes there too).
std::vector<std::string> tun_udp_lines(const std::string& logged) {
  std::vector<std::string> lines;
  std::istringstream in(logged);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("tun-udp: ")) lines.push_back(line);
  return lines;
}

// Folds three outcomes into one string: "still running" when there is no result yet, "" for a
// normal end, and otherwise the error's text.
std::string error_text(const std::optional<DirectUdpResult>& result) {
  if (!result) return "still running";
  return *result ? "" : result->error().to_string();
}

// The relays run in a namespace of their own whose loopback device carries
// the LAN and public hosts; the relay's sockets are bound to it.
class DirectUdpRelay : public testing::Test {
 protected:
  void SetUp() override {
    // Both skips come before the capture starts, so capturing_ stays false and TearDown does not
    // ask for a capture that was never begun.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (!ns_.ok()) GTEST_SKIP() << "network namespaces are not available";
    ASSERT_TRUE(ns_.ok_shell("ip addr add 10.99.0.1/32 dev lo && ip addr add 198.51.100.7/32 dev lo"));
    testing::internal::CaptureStderr();
    capturing_ = true;
  }
  void TearDown() override {
    if (capturing_) logged_ = testing::internal::GetCapturedStderr();
  }
  // lines: the relay's lines so far (ends the capture).
  std::vector<std::string> lines() {
    // Starts a new capture at once, so each call returns just the lines written since the call
    // before it, and TearDown still finds a capture to end.
    logged_ = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return tun_udp_lines(logged_);
  }

  tun_test::NetworkNamespace ns_;
  bool capturing_ = false;
  std::string logged_;
};

// One relay is sent to a LAN host, to a name's fake IP and to the public host behind that name.
// The last two reach the same socket, so only the address used last can tell the relay which
// source to put on the reply.
TEST_F(DirectUdpRelay, RepliesOfKnownPeersReachTheApplicationFromTheAddressItUsed) {
  DirectUdpLab lab;
  const auto relay = lab.start(41001, lan_host, echo_port, "one");
  auto reply = lab.next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->key, (FlowKey{lan_host, echo_port, application, 41001}));
  EXPECT_EQ(reply->payload, "one");
  EXPECT_TRUE(lab.commands().calls().empty()) << "a LAN host needs no route";

  // The public host by its fake IP, then by its own address: each reply
  // comes from the address that datagram used.
  const auto fake = lab.fake_ip_for("game.test");
  lab.send(relay, fake, game_port, "two");
  reply = lab.next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->key, (FlowKey{fake, game_port, application, 41001}));
  EXPECT_EQ(reply->payload, "two");
  lab.send(relay, public_host, game_port, "three");
  reply = lab.next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->key, (FlowKey{public_host, game_port, application, 41001}));
  EXPECT_EQ(lab.commands().calls(), std::vector<std::string>{install_public}) << "one lease per address";

  lab.close(relay);
  EXPECT_EQ(error_text(lab.result(relay)), "");
  // Three targets but one line: the relay announces itself for its first target, with the
  // application's port 41001 as its own local port.
  EXPECT_EQ(lines(), std::vector<std::string>{"tun-udp: direct UDP egress active: client_local_port=41001, "
                                              "target=10.99.0.1:7001, direct_socket_local=0.0.0.0:41001"});
}

TEST_F(DirectUdpRelay, RepliesFromUnknownPeersAreDroppedWithOneLine) {
  DirectUdpLab lab;
  const auto relay = lab.start(41002, lan_host, echo_port, "one");
  ASSERT_TRUE(lab.next_reply());

  asio::io_context io;
  // The stranger has the echo peer's address but port 7999 instead of 7001, so a check of the
  // address alone would let it through.
  udp::socket stranger(io, udp::endpoint(asio::ip::address_v4(lan_host.octets), 7999));
  // The relay's socket took the application's port number, so 41002 on the LAN host leads straight
  // to it.
  for (int i = 0; i < 3; ++i)
    stranger.send_to(asio::buffer(std::string_view("intruder")),
                     udp::endpoint(asio::ip::address_v4(lan_host.octets), 41002));
  EXPECT_TRUE(lab.echo_through(relay, "two")) << "the stranger's datagrams never reach the application";
  EXPECT_FALSE(lab.next_reply(100ms));
  const auto logged = lines();
  EXPECT_EQ(
      std::ranges::count(logged, "tun-udp: drop direct UDP reply from unexpected peer 10.99.0.1:7999; known_peers=1"),
      1)
      << "rate-limited: one line for three datagrams";
  EXPECT_FALSE(lab.ended(relay));
}

// Each refused datagram is dropped with its line (or silently, when blocked)
// and the relay goes on carrying the next.
TEST_F(DirectUdpRelay, RefusedDatagramsAreDroppedAndTheRelayGoesOn) {
  DirectUdpLab lab;
  const auto relay = lab.start(41003, lan_host, echo_port, "first");
  // The echo shows that the relay is up. The lines logged until then are discarded next, so each
  // case below starts with an empty capture.
  ASSERT_TRUE(lab.next_reply());
  (void)lines();
  struct Case {
    Ipv4 destination;
    std::uint16_t port;
    std::string line;  // "" when dropped silently
  };
  // The cases differ in what refuses them: a rule, the port, the address or the lookup.
  // public_host is refused at port 9000 here and carried at 27015 further down.
  const std::vector<Case> cases = {
      {lab.fake_ip_for("tunnel.test"), echo_port,
       "tun-udp: drop datagram for tunnel.test:7001 because direct UDP flow cannot switch to VRAX upstream default"},
      {Ipv4{{10, 98, 0, 1}}, echo_port,
       "tun-udp: direct UDP requested for private/local target 10.98.0.1:7001; dropped because direct UDP egress is "
       "not implemented"},
      {lab.fake_ip_for("blocked.test"), echo_port, ""},
      {public_host, 9000,
       "tun-udp: direct UDP requested for target 198.51.100.7:9000; dropped because direct UDP egress is not "
       "implemented"},
      {lan_host, 5353, "tun-udp: drop unsafe direct UDP target 10.99.0.1:5353; never tunneling it"},
      {Ipv4{{127, 0, 0, 1}}, echo_port, "tun-udp: drop unsafe direct UDP target 127.0.0.1:7001; never tunneling it"},
      {lab.fake_ip_for("nowhere.test"), game_port,
       "tun-udp: direct UDP target resolution failed for nowhere.test:27015: no answer for nowhere.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.destination) + ":" + std::to_string(c.port));
    // The probe follows the refused datagram through the same queue, so once its echo is back the
    // refused one has been dealt with and its line, if it has one, is in the capture.
    lab.send(relay, c.destination, c.port, "refused");
    EXPECT_TRUE(lab.echo_through(relay, "probe"));
    EXPECT_EQ(lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }

  // A failed route installation drops the datagram; the next one tries again.
  lab.commands().fail_installs(true);
  lab.send(relay, public_host, game_port, "refused");
  EXPECT_TRUE(lab.echo_through(relay, "probe"));
  EXPECT_EQ(lines(), std::vector<std::string>{"tun-udp: direct route setup failed for 198.51.100.7:27015: command "
                                              "failed (exit 2): ip route replace 198.51.100.7/32"});
  lab.commands().fail_installs(false);
  lab.send(relay, public_host, game_port, "carried");
  const auto reply = lab.next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "carried");
  // Two entries: the failed attempt, which is recorded as well, and the one that worked. The
  // refused datagram to port 9000 of the same host added none.
  EXPECT_EQ(lab.commands().calls(), (std::vector<std::string>{install_public, install_public}));
  EXPECT_FALSE(lab.ended(relay));
}

// An unsafe first target ends the relay normally, with an empty error and a log line. A failed
// lookup, missing gateway or failed route installation ends it with an error and leaves the log to
// the caller, hence the empty `lines`.
TEST_F(DirectUdpRelay, AFirstTargetIsRefusedOrFailsBeforeAnythingIsSent) {
  struct Case {
    bool with_gateway;
    bool fail_installs;
    Ipv4 destination;  // a fake IP stands for its name
    std::uint16_t port;
    std::string error;
    std::vector<std::string> lines;
  };
  // Taken from a short-lived lab, since the table is built before the labs that use it. It relies
  // on a new pool giving its first name the same address each time.
  const Ipv4 nowhere = DirectUdpLab(false).fake_ip_for("nowhere.test");  // the first name of every pool
  const std::vector<Case> cases = {
      {true, false, lan_host, 5353, "", {"tun-udp: drop unsafe direct UDP target 10.99.0.1:5353; never tunneling it"}},
      {true,
       false,
       Ipv4{{127, 0, 0, 1}},
       echo_port,
       "",
       {"tun-udp: drop unsafe direct UDP target 127.0.0.1:7001; never tunneling it"}},
      {true, false, nowhere, game_port, "no answer for nowhere.test", {}},
      {false, false, public_host, game_port, "direct UDP public egress requires a physical gateway", {}},
      {true, true, public_host, game_port, "command failed (exit 2): ip route replace 198.51.100.7/32", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.destination) + ":" + std::to_string(c.port));
    // A new lab per case, destroyed at the end of the pass, which frees the echo ports for the
    // next lab to bind.
    DirectUdpLab lab(c.with_gateway);
    // More than a check: the call enters the name in this lab's pool, without which start could
    // not turn `nowhere` back into a name.
    ASSERT_EQ(lab.fake_ip_for("nowhere.test"), nowhere);
    lab.commands().fail_installs(c.fail_installs);
    const auto relay = lab.start(41004, c.destination, c.port, "first");
    EXPECT_EQ(error_text(lab.result(relay)), c.error);
    EXPECT_FALSE(lab.next_reply(50ms));
    EXPECT_EQ(lines(), c.lines);
  }
  // Without a gateway a LAN host is still reached: it needs no route.
  DirectUdpLab lab(false);
  lab.start(41004, lan_host, echo_port, "first");
  EXPECT_TRUE(lab.next_reply());
}

TEST_F(DirectUdpRelay, ATakenSourcePortGivesWayToAnEphemeralPortWithOneWarning) {
  asio::io_context io;
  // Holds port 41005 on all addresses until the test ends, so the relay's own bind to it has to
  // fail.
  udp::socket taken(io, udp::endpoint(asio::ip::address_v4::any(), 41005));
  DirectUdpLab lab;
  const auto relay = lab.start(41005, lan_host, echo_port, "one");
  const auto reply = lab.next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->key, (FlowKey{lan_host, echo_port, application, 41005})) << "the application sees its own port";
  EXPECT_TRUE(lab.echo_through(relay, "two"));
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0],
            "tun-udp: direct UDP could not bind app source port 41005 (Address already in use); using an ephemeral "
            "physical UDP port");
  EXPECT_TRUE(
      logged[1].starts_with("tun-udp: direct UDP egress active: client_local_port=41005, "
                            "target=10.99.0.1:7001, direct_socket_local=0.0.0.0:"));
  // The relay's real port is chosen by the system and cannot be predicted, so the test checks only
  // that it is not the taken one.
  EXPECT_FALSE(logged[1].ends_with(":41005"));
}

TEST_F(DirectUdpRelay, ARelayEndsWhenIdleOrWhenItsQueueCloses) {
  DirectUdpLab lab;
  DirectUdpTimings quick;
  quick.idle = 300ms;
  // Read before the relay starts, so the relay's 300 ms of silence lie entirely inside the
  // measured span and the lower bound holds on a slow machine.
  const auto started = std::chrono::steady_clock::now();
  const auto idle = lab.start(41006, lan_host, echo_port, "one", quick);
  ASSERT_TRUE(lab.next_reply());
  EXPECT_EQ(error_text(lab.result(idle)), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  // Uses the default timings rather than the 300 ms of the first relay, and it is still running
  // after its reply, so closing the queue is what ends it.
  const auto closed = lab.start(41007, lan_host, echo_port, "one");
  ASSERT_TRUE(lab.next_reply());
  EXPECT_FALSE(lab.ended(closed));
  lab.close(closed);
  EXPECT_EQ(error_text(lab.result(closed)), "");
}

// Two flows to one public host share its route, which stays until the
// linger after the later acquisition has passed and both flows have ended.
TEST_F(DirectUdpRelay, TwoRelaysToOnePublicHostShareOneRouteThatGoesAfterTheLinger) {
  DirectUdpLab lab;
  DirectUdpTimings timings;
  timings.lease_linger = 500ms;
  const auto first = lab.start(41008, public_host, game_port, "one", timings);
  ASSERT_TRUE(lab.next_reply());
  // Read before the second relay starts, so the real acquisition is no earlier than this. With a
  // linger of 500 ms the removal cannot come sooner than 500 ms after it.
  const auto second_acquired = std::chrono::steady_clock::now();
  const auto second = lab.start(41009, public_host, game_port, "two", timings);
  ASSERT_TRUE(lab.next_reply());
  EXPECT_EQ(lab.commands().calls(), std::vector<std::string>{install_public});

  lab.close(first);
  lab.close(second);
  ASSERT_TRUE(lab.result(first) && lab.result(second));
  // The removal happens after both relays have reported their end, so the test waits for a second
  // command instead of reading the list at once.
  ASSERT_TRUE(DirectUdpLab::eventually([&] { return lab.commands().calls().size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - second_acquired, 500ms);
  EXPECT_EQ(lab.commands().calls(), (std::vector<std::string>{install_public, remove_public}));
}

using DirectUdpOnce = DirectUdpRelay;

// bind_succeeds: whether 0.0.0.0:`port` is free for a UDP socket here.
bool bind_succeeds(std::uint16_t port) {
  // The socket is closed on return, so a successful probe does not itself keep the port taken.
  asio::io_context io;
  udp::socket socket(io, udp::v4());
  asio::error_code ec;
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  return !ec;
}

TEST_F(DirectUdpOnce, TheReplyPumpTakesOnlyTheTargetsRepliesUntilItFallsSilent) {
  DirectUdpLab lab;
  const auto fake = lab.fake_ip_for("game.test");
  // The call returns while the reply pump is still running. The 300 ms are how long the pump goes
  // on listening once replies stop.
  EXPECT_EQ(error_text(lab.once(41020, fake, game_port, "ping", 300ms)), "");
  const auto reply = lab.next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->key, (FlowKey{fake, game_port, application, 41020})) << "from the name's fake IP";
  EXPECT_EQ(reply->payload, "ping");
  EXPECT_EQ(lab.commands().calls(), std::vector<std::string>{install_public});

  asio::io_context io;
  udp::socket stranger(io, udp::endpoint(asio::ip::address_v4(lan_host.octets), 7999));
  stranger.send_to(asio::buffer(std::string_view("intruder")),
                   udp::endpoint(asio::ip::address_v4(lan_host.octets), 41020));
  // Waits 150 ms, half of the 300 ms the pump listens for, so the port should still be held at the
  // next check and become free a little later.
  EXPECT_FALSE(lab.next_reply(150ms));
  EXPECT_FALSE(bind_succeeds(41020)) << "the pump still holds the application's port";
  EXPECT_TRUE(DirectUdpLab::eventually([] { return bind_succeeds(41020); })) << "silent: the pump ends";
}

TEST_F(DirectUdpOnce, AnUnsafeTargetIsDroppedWithItsLine) {
  DirectUdpLab lab;
  EXPECT_EQ(error_text(lab.once(41021, lan_host, 5353, "ping", 300ms)), "");
  // A failed lookup comes back as an error and adds no line, which is why the capture below holds
  // just the line of the unsafe target.
  EXPECT_EQ(error_text(lab.once(41021, lab.fake_ip_for("nowhere.test"), game_port, "ping", 300ms)),
            "no answer for nowhere.test");
  EXPECT_FALSE(lab.next_reply(50ms));
  EXPECT_EQ(lines(),
            std::vector<std::string>{"tun-udp: drop unsafe direct UDP target 10.99.0.1:5353; never tunneling it"});
}

}  // namespace
}  // namespace direct_udp_netns_test
