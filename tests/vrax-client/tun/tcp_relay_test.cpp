/*
 * Runs the TCP relay between a fake captured stream, which plays the application, and a real
 * server on loopback, which is reached directly or through fake tunnels. A Setup is turned into
 * configuration, rules and services by Relay, whose connect starts one relay task and returns the
 * stream the test then drives. Tests send bytes and a FIN, wait for the stream to close, and
 * compare what came back with the tunnels opened, the process lookups made, the route commands run
 * or the lines logged. Loop threads, a blocking pool and the test's own thread run side by side,
 * so the records they share are locked.
 */
#include "bin/vrax-client/tun/tcp_relay.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "bin/vrax-client/direct/connection_io.hpp"
#include "tests/vrax-client/fake_tunnels.hpp"
#include "tests/vrax-client/tun/fake_captured_stream.hpp"
#include "tests/vrax-client/tun/fake_route_commands.hpp"

namespace tun_relay_test {
namespace {

using namespace vrax;
using asio::ip::tcp;
using client::tun::TcpRelayEgress;
using client::tun::TunRelayServices;
using inbound::nothrow;

const Ipv4 loopback{{127, 0, 0, 1}};
// The source end of each captured connection; the process lookup has to be asked about this
// address and port.
const SocketAddress application{IpAddress{Ipv4{{10, 7, 0, 2}}}, 40'000};

// ---- the remote host: a server on 127.0.0.1 ----

enum class PeerMode {
  Echo,             // sends back what it reads; passes the end of stream on
  GreetThenListen,  // sends "hello" and its FIN at once, then reads to the end
};

// Runs its connections as coroutines on a single thread of its own. The mutex is there for
// heard(), which the test's thread calls.
class RemotePeer {
 public:
  explicit RemotePeer(PeerMode mode) : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // Spawned before the thread starts, so run() finds work; with nothing to do it would return at
    // once.
    asio::co_spawn(io_, accept_loop(mode), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RemotePeer() {
    // An accept is pending all the time, so run() would not return by itself and the join would
    // hang without this stop.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // heard: what the connections sent, once their end of stream came.
  std::string heard() {
    std::unique_lock lock(mutex_);
    // Counting ended connections also covers one that ended before this call. After ten seconds
    // the wait gives up and returns what is there, which is an empty string if no connection has
    // ended.
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return ended_ > 0; });
    return heard_;
  }

 private:
  asio::awaitable<void> accept_loop(PeerMode mode) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a session that is still reading does not keep
      // the next one from being accepted.
      asio::co_spawn(io_, session(std::move(socket), mode), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket socket, PeerMode mode) {
    if (mode == PeerMode::GreetThenListen) {
      co_await inbound::write_all(socket, std::string_view("hello"));
      // Closes the sending half alone. Reading goes on, which lets a test check that the
      // application may still send after it has seen the remote FIN.
      socket.shutdown(tcp::socket::shutdown_send);
    }
    std::string heard;
    std::array<char, 16'384> buffer{};
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), nothrow);
      // The end of stream arrives as an error code too, so a normal end and a broken connection
      // both leave the loop here.
      if (ec) break;
      heard.append(buffer.data(), n);
      // The chunk is written back completely before the next read reuses the buffer.
      if (mode == PeerMode::Echo) co_await asio::async_write(socket, asio::buffer(buffer.data(), n), nothrow);
    }
    // The echo's FIN follows the last echoed byte and is sent only once the other side has ended,
    // so a relay that swallowed the application's FIN would leave both sides waiting.
    if (mode == PeerMode::Echo) socket.shutdown(tcp::socket::shutdown_send);
    {
      std::lock_guard lock(mutex_);
      // Added in one piece at the end of the session, so the texts of several connections cannot
      // mix.
      heard_ += heard;
      ++ended_;
    }
    changed_.notify_all();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string heard_;
  int ended_ = 0;
};

// ---- the relay's surroundings ----

class DegradedDefault final : public routing::UpstreamHealthView {
 public:
  // "backup" stays healthy, so there is a sound upstream to move to when "default" is degraded.
  routing::UpstreamHealth try_health(std::string_view id, std::chrono::steady_clock::time_point) const override {
    return id == "default" ? routing::UpstreamHealth::Degraded : routing::UpstreamHealth::Healthy;
  }
};

// LoopbackNames: "direct.test" is this machine; nothing else resolves.
class LoopbackNames final : public inbound::DirectNameLookup {
 public:
  asio::awaitable<std::expected<std::vector<IpAddress>, std::string>> lookup(std::string name) override {
    if (name == "direct.test") co_return std::vector<IpAddress>{IpAddress{loopback}};
    co_return std::unexpected("no answer for " + name);
  }
};

// The default values describe the plain case: everything but blocked names goes through a tunnel,
// both upstreams are healthy, and there is no process lookup or route lease.
struct Setup {
  bool split_direct = false;
  // Unset stands for an unknown gateway; combined with split_direct it makes a direct connection
  // fail.
  std::optional<platform::DefaultRoute> physical;
  bool default_degraded = false;
  std::optional<std::string> process;  // the owner of every flow
  // Direct connections lease host routes through these; null: no leases.
  std::shared_ptr<vrax_test::FakeCommands> route_commands;
};

// Names the real loopback device, so direct connections reach the test server; a failure case
// below swaps in a device that does not exist.
const platform::DefaultRoute loopback_route{loopback, "lo"};

// (Setup's designated initialisers would trip g++ 12's missing-initialiser warning.)
Setup split_direct(std::optional<platform::DefaultRoute> physical) {
  Setup setup;
  setup.split_direct = true;
  setup.physical = std::move(physical);
  return setup;
}
Setup owned_by(std::optional<std::string> process, bool default_degraded = false) {
  Setup setup;
  setup.process = std::move(process);
  setup.default_degraded = default_degraded;
  return setup;
}

// Fills in the action alone. The caller adds the match conditions, or takes just the action, as
// the default route does.
config::RuleConfig rule(std::string kind, std::optional<std::string> upstream = std::nullopt) {
  config::RuleConfig r;
  r.action.kind = std::move(kind);
  r.action.upstream = std::move(upstream);
  return r;
}

// Rules: blocked.test -> block; direct.test and 127.0.0.0/8 -> direct;
// process tunnel-me.exe -> proxy(backup); everything else proxy(default).
// "game.exe" is a game process; "backup" is the fallback.
std::shared_ptr<config::ClientConfig> make_config(const Setup& setup) {
  auto config = std::make_shared<config::ClientConfig>();
  // The same two ids are handed to RuleSet::compile in Relay; a change here has to be made there
  // too.
  for (const char* id : {"default", "backup"}) {
    config::UpstreamConfig upstream;
    upstream.id = id;
    config->upstreams.push_back(upstream);
  }
  config->effective_default_upstream = "default";
  config->fallback_upstream = "backup";
  config->tanquil_process_names = {"game.exe"};
  // The tun section is optional and starts out empty, so it has to exist before split_direct is
  // set.
  config->tun.emplace();
  config->tun->split_direct = setup.split_direct;
  config::RoutingConfig routing;
  routing.default_action = rule("proxy", "default").action;
  auto blocked = rule("block");
  blocked.match_domain_exact = {"blocked.test"};
  auto direct_name = rule("direct");
  direct_name.match_domain_exact = {"direct.test"};
  auto direct_loopback = rule("direct");
  direct_loopback.match_cidr = {"127.0.0.0/8"};
  auto by_process = rule("proxy", "backup");
  by_process.match_process_name = {"tunnel-me.exe"};
  routing.rules = {blocked, direct_name, direct_loopback, by_process};
  config->routing = routing;
  return config;
}

// Relay: the relay's task on a running event loop, with fake tunnels, a real
// fake-IP pool and rule set, and a blocking pool for the process lookup.
class Relay {
 public:
  explicit Relay(Setup setup = {}) : tunnels_(std::make_shared<inbound_test::FakeTunnels>(io_)) {
    auto services = std::make_shared<TunRelayServices>();
    services->config = make_config(setup);
    auto rules = routing::RuleSet::compile(*services->config->routing, {"default", "backup"}, {}, nullptr);
    // A constructor cannot use the ASSERT macros, which return from the function, so broken test
    // rules are reported by throwing.
    if (!rules) throw std::runtime_error("test rules do not compile");
    services->router = std::make_shared<const routing::RuleSet>(std::move(*rules));
    services->fake_ips = fake_ips_;
    services->physical_route = setup.physical;
    // A lease table needs the physical gateway for its routes; without one, route_commands has no
    // effect.
    if (setup.route_commands && setup.physical)
      services->host_routes = client::tun::HostRouteLeaseTable::create(setup.physical->gateway, setup.route_commands,
                                                                       io_.get_executor(), blocking_.get_executor());
    services->blocking = blocking_.get_executor();
    if (setup.process) {
      // Besides answering with the fixed name, this notes who was asked about and whether the call
      // ran on the blocking pool, since a lookup on a loop thread would hold up other connections.
      // It runs off the test's thread, hence the lock.
      services->process_name_of = [this, name = *setup.process](const SocketAddress& local) {
        std::lock_guard lock(mutex_);
        lookups_.push_back({local, blocking_.get_executor().running_in_this_thread()});
        return std::optional<std::string>(name);
      };
    }
    // Published as const once it is complete; every connection of this Relay shares it.
    services_ = services;
    egress_.tunnels = tunnels_;
    if (setup.default_degraded) egress_.health = std::make_shared<DegradedDefault>();
    else egress_.health = std::make_shared<routing::HealthyUpstreams>();
    egress_.direct_names = std::make_shared<LoopbackNames>();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Relay() {
    // The loop threads are joined here, before the members that their tasks use are destroyed.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<FakeCapturedStream> connect(Ipv4 destination, std::uint16_t port) {
    // The flow runs from the fixed application address to the given destination. The call returns
    // without waiting for a route, so a test can queue bytes before the relay has connected
    // anywhere.
    auto stream = std::make_shared<FakeCapturedStream>(
        io_.get_executor(), tun::FlowKey{application.ip.v4(), application.port, destination, port});
    client::tun::start_tcp_relay(io_.get_executor(), stream, services_, egress_);
    return stream;
  }
  // connect_to_name: a connection to the fake IP the resolver gave `name`.
  std::shared_ptr<FakeCapturedStream> connect_to_name(std::string_view name, std::uint16_t port) {
    // The relay sees nothing but the address and has to find the name again through the same pool,
    // which its services share.
    return connect(fake_ips_->fake_ip_for(name), port);
  }
  inbound_test::FakeTunnels& tunnels() { return *tunnels_; }

  struct Lookup {
    SocketAddress local;
    bool on_blocking_pool;
  };
  std::vector<Lookup> lookups() {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool blocking_{1};
  std::shared_ptr<inbound_test::FakeTunnels> tunnels_;
  std::shared_ptr<dns::FakeIpPool> fake_ips_ = std::make_shared<dns::FakeIpPool>(100);
  std::shared_ptr<const TunRelayServices> services_;
  TcpRelayEgress egress_;
  std::mutex mutex_;
  std::vector<Lookup> lookups_;
  std::vector<std::thread> threads_;
};

// tun_tcp_lines: the relay's own lines in captured standard error (the route
// log writes there too).
std::vector<std::string> tun_tcp_lines(const std::string& logged) {
  // Whole lines are kept, prefix included, so the expected texts below carry it too.
  std::vector<std::string> lines;
  std::istringstream in(logged);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("tun tcp: ")) lines.push_back(line);
  return lines;
}

// Sets the variable for one scope and leaves it unset afterwards, whatever it was before. Null
// means unset, which differs from an empty value: the failure cases expect an empty value to turn
// the extra lines on.
class VerboseRoutes {
 public:
  explicit VerboseRoutes(const char* value) {
    if (value) ::setenv("VRAX_VERBOSE_ROUTES", value, 1);
    else ::unsetenv("VRAX_VERBOSE_ROUTES");
  }
  ~VerboseRoutes() { ::unsetenv("VRAX_VERBOSE_ROUTES"); }
};

// ---- routing of each connection ----

enum class Way { Nowhere, Tunnel, Direct };

struct RouteCase {
  const char* title;
  const char* name;  // connect to its fake IP; null: to `address`
  Ipv4 address;
  Setup setup;
  Way way;
  const char* label = "";     // Tunnel: the open's context label
  const char* upstream = "";  // Tunnel: where it opened
};

TEST(TunTcpRelay, RoutesEachConnectionItsWay) {
  RemotePeer peer(PeerMode::Echo);
  const RouteCase cases[] = {
      {"fake IP with a name", "echo.test", {}, {}, Way::Tunnel, "tun: open stream", "default"},
      {"fake IP the pool does not know", nullptr, Ipv4{{198, 18, 9, 9}}, {}, Way::Nowhere},
      {"blocked name", "blocked.test", {}, {}, Way::Nowhere},
      {"direct rule without split_direct",
       nullptr,
       loopback,
       {},
       Way::Tunnel,
       "tun: open stream (direct-to-tunnel)",
       "default"},
      {"process rule beats the CIDR rule", nullptr, loopback, owned_by("Tunnel-Me.exe"), Way::Tunnel,
       "tun: open stream", "backup"},
      {"direct address with split_direct", nullptr, loopback, split_direct(loopback_route), Way::Direct},
      {"direct name with split_direct", "direct.test", {}, split_direct(loopback_route), Way::Direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh Relay for each case, so the recorded tunnel opens belong to this connection alone.
    Relay relay(c.setup);
    auto app = c.name ? relay.connect_to_name(c.name, peer.port()) : relay.connect(c.address, peer.port());
    app->send("ping");
    app->send_fin();
    ASSERT_TRUE(app->wait_closed());
    if (c.way == Way::Nowhere) {
      EXPECT_EQ(app->received(), "");
      EXPECT_TRUE(relay.tunnels().contexts().empty());
      continue;
    }
    EXPECT_EQ(app->received(), "ping");
    EXPECT_TRUE(app->fin_received());
    // The echo came back although no tunnel was opened, which shows that the connection was made
    // directly.
    if (c.way == Way::Direct) {
      EXPECT_TRUE(relay.tunnels().contexts().empty());
      continue;
    }
    EXPECT_EQ(relay.tunnels().contexts(), std::vector<std::string>{c.label});
    EXPECT_EQ(relay.tunnels().opened_upstreams(), std::vector<std::string>{c.upstream});
    const auto requests = relay.tunnels().requests();
    ASSERT_EQ(requests.size(), 1u);
    // For a fake IP the tunnel must be asked for the name, since the address means nothing outside
    // this pool; a real address is passed on as it is.
    const TargetAddress expected = c.name ? TargetAddress{Domain{c.name}} : TargetAddress{c.address};
    EXPECT_EQ(requests[0].target, expected);
    EXPECT_EQ(requests[0].port, peer.port());
  }
}

// With "default" degraded, browser.exe and a flow without a known process move to the fallback
// "backup", while game.exe, listed in tanquil_process_names, stays on "default".
TEST(TunTcpRelay, GameProcessKeepsItsDegradedUpstream) {
  RemotePeer peer(PeerMode::Echo);
  struct Case {
    std::optional<std::string> process;
    const char* upstream;
  };
  const Case cases[] = {{"game.exe", "default"}, {"browser.exe", "backup"}, {std::nullopt, "backup"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.process.value_or("no process"));
    Relay relay(owned_by(c.process, true));
    auto app = relay.connect_to_name("echo.test", peer.port());
    app->send_fin();
    ASSERT_TRUE(app->wait_closed());
    EXPECT_EQ(relay.tunnels().opened_upstreams(), std::vector<std::string>{c.upstream});
    const auto lookups = relay.lookups();
    // Without a process in the Setup no lookup function is installed, so nothing can have been
    // recorded.
    if (!c.process) {
      EXPECT_TRUE(lookups.empty());
      continue;
    }
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].local, application);
    EXPECT_TRUE(lookups[0].on_blocking_pool);
  }
}

// ---- the bytes ----

const Setup through_tunnel{};
// Built from loopback_route, which is defined further up in the same file and is therefore
// initialised first.
const Setup through_direct = split_direct(loopback_route);

std::string pseudo_random_text(std::size_t size) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated. The values are
  // arbitrary bytes, zeros included, not printable text.
  std::mt19937 rng(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(TunTcpRelay, CopiesBothWaysExactlyAndPassesTheApplicationsFin) {
  RemotePeer peer(PeerMode::Echo);
  const auto sent = pseudo_random_text(1 << 20);
  for (const auto& [title, setup] : {std::pair{"tunnel", through_tunnel}, std::pair{"direct", through_direct}}) {
    SCOPED_TRACE(title);
    Relay relay(setup);
    auto app = relay.connect(loopback, peer.port());
    // 1 << 20 is 1,048,576 bytes, which makes 64 chunks of 16,384.
    for (std::size_t at = 0; at < sent.size(); at += 16'384) app->send(std::string_view(sent).substr(at, 16'384));
    app->send_fin();  // the echo ends only after this FIN reached it
    ASSERT_TRUE(app->wait_closed());
    // Compared inside EXPECT_TRUE so that a mismatch prints the received size and not a megabyte
    // of binary data.
    EXPECT_TRUE(app->received() == sent) << "received " << app->received().size() << " bytes";
    EXPECT_TRUE(app->fin_received());
  }
}

TEST(TunTcpRelay, RemoteFinReachesTheApplicationWhichMaySendOn) {
  for (const auto& [title, setup] : {std::pair{"tunnel", through_tunnel}, std::pair{"direct", through_direct}}) {
    SCOPED_TRACE(title);
    // A new peer for each pass: heard() returns as soon as one connection has ended, so a shared
    // peer would answer the second pass with the first one's text.
    RemotePeer peer(PeerMode::GreetThenListen);
    Relay relay(setup);
    auto app = relay.connect(loopback, peer.port());
    ASSERT_TRUE(app->wait_fin());
    EXPECT_EQ(app->received(), "hello");
    EXPECT_FALSE(app->closed());  // the application's direction is still open
    app->send("late words");
    app->send_fin();
    // heard() waits for the end of stream at the server, so this checks the application's late FIN
    // as well as its late bytes.
    EXPECT_EQ(peer.heard(), "late words");
    EXPECT_TRUE(app->wait_closed());
  }
}

// A direct connection holds the host route of its target only while it
// connects; the route then lingers for the next connections to the host.
TEST(TunTcpRelay, DirectConnectionsLeaseTheHostRouteOfTheirTarget) {
  RemotePeer peer(PeerMode::Echo);
  // A copy, so the commands added here do not leak into the constant that other tests use. The
  // test keeps its own pointer to them to read the calls afterwards.
  auto setup = through_direct;
  setup.route_commands = std::make_shared<vrax_test::FakeCommands>();
  Relay relay(setup);
  for (int i = 0; i < 3; ++i) {
    auto app = relay.connect(loopback, peer.port());
    app->send("ping");
    app->send_fin();
    ASSERT_TRUE(app->wait_closed());
    EXPECT_EQ(app->received(), "ping");
  }
  // Three connections in a row cause one install and no delete: the second and third find the
  // route still in place.
  EXPECT_EQ(setup.route_commands->calls(), std::vector<std::string>{"replace 127.0.0.1/32 via 127.0.0.1"});
}

// ---- failures ----

struct FailureCase {
  const char* title;
  Setup setup;
  // The default applies where a case leaves the member out. A case that writes {} gets an empty
  // std::function instead, which is why the loop tests it before calling.
  std::function<void(inbound_test::FakeTunnels&)> tunnels = [](inbound_test::FakeTunnels&) {};
  // What the application does after connecting; by default it waits.
  std::function<void(FakeCapturedStream&)> application = [](FakeCapturedStream&) {};
  std::uint16_t port = 0;  // 0: the echo peer's
  const char* verbose = nullptr;
  // The exact relay lines expected; an empty list means that the relay must stay silent.
  std::vector<std::string> lines;
};

// The install command fails, so the relay has to report the route error even though the server
// itself could be reached.
Setup refused_routes() {
  auto setup = through_direct;
  setup.route_commands = std::make_shared<vrax_test::FakeCommands>();
  setup.route_commands->fail_installs(true);
  return setup;
}

std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The number is read while the acceptor is open; returning then destroys it, so a later connect
  // to that port is refused.
  return acceptor.local_endpoint().port();  // nobody listens once it is closed
}

TEST(TunTcpRelay, ReportsFailuresAndEndsWithFin) {
  RemotePeer peer(PeerMode::Echo);
  const auto refused_port = closed_port();
  const auto refuse = [](inbound_test::FakeTunnels& t) { t.refuse_opens = true; };
  const auto reset_opens = [](inbound_test::FakeTunnels& t) {
    t.set_far_end("default", inbound_test::FarEnd::ResetOnOpen);
  };
  const auto reset_after_data = [](FakeCapturedStream& app) {
    app.send("x");
    app.send_reset();
  };
  // Failures to connect or open are reported with the variable unset. Resets are logged on
  // request: "1", "true" and an empty value turn their lines on, while unset, "0" and "off" keep
  // them quiet. The numbers 111 and 19 are Linux error codes.
  const FailureCase cases[] = {
      {"split_direct without a physical gateway",
       split_direct(std::nullopt),
       {},
       {},
       0,
       nullptr,
       {"tun tcp: tun: split_direct enabled but physical gateway is unknown"}},
      {"tunnel open refused",
       {},
       refuse,
       {},
       0,
       nullptr,
       {"tun tcp: tun: open stream: acquire upstream: connection refused"}},
      {"direct connect refused",
       through_direct,
       {},
       {},
       refused_port,
       nullptr,
       {"tun tcp: Connection refused (os error 111)"}},
      {"host route install fails",
       refused_routes(),
       {},
       {},
       0,
       nullptr,
       {"tun tcp: host route install failed: command failed (exit 2): ip route replace 127.0.0.1/32"}},
      {"physical device missing",
       split_direct(platform::DefaultRoute{loopback, "nosuchdev0"}),
       {},
       {},
       0,
       nullptr,
       {"tun tcp: No such device (os error 19)"}},
      {"stream reset by upstream, quiet", {}, reset_opens, {}, 0, nullptr, {}},
      {"stream reset by upstream, verbose", {}, reset_opens, {}, 0, "1", {"tun tcp: tunnel stream reset by upstream"}},
      {"stream reset by upstream, verbose off", {}, reset_opens, {}, 0, "off", {}},
      {"application reset, quiet", {}, {}, reset_after_data, 0, "0", {}},
      {"application reset, verbose with an empty value",
       {},
       {},
       reset_after_data,
       0,
       "",
       {"tun tcp: connection reset by the application"}},
      {"direct application reset, verbose",
       through_direct,
       {},
       reset_after_data,
       0,
       "true",
       {"tun tcp: connection reset by the application"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Declared before the Relay, so the variable is set before the relay's threads start and is
    // removed after they have been joined.
    VerboseRoutes verbose(c.verbose);
    Relay relay(c.setup);
    if (c.tunnels) c.tunnels(relay.tunnels());
    // Capture starts before the connection does, so a line written right at the start of the relay
    // is not missed.
    testing::internal::CaptureStderr();
    // With split_direct the loopback address goes direct; without, a name
    // goes through the default tunnel.
    const auto port = c.port ? c.port : peer.port();
    auto app = c.setup.split_direct ? relay.connect(loopback, port) : relay.connect_to_name("echo.test", port);
    if (c.application) c.application(*app);
    // Kept in a variable and checked last: an ASSERT here would leave the test on a timeout with
    // standard error still captured and the logged lines unread.
    const bool closed = app->wait_closed();  // the line is written before the close
    EXPECT_EQ(tun_tcp_lines(testing::internal::GetCapturedStderr()), c.lines);
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace tun_relay_test
