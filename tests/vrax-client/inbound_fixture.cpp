/*
 * Builds the proxy under test and its surroundings inside the test process. ProxyPort assembles a
 * configuration, compiled rules and fake tunnels into one shared context and runs the accept loop
 * on two threads, while the client helpers block on the test's own thread. WebServer starts a
 * child process and EchoServers runs coroutines on a thread of its own, so both can serve as
 * targets behind the proxy. Ports are chosen by the system and read back after the bind, and
 * destructors end the threads or the child before the resources these use go away.
 */
#include "tests/vrax-client/inbound_fixture.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>

#include "bin/vrax-client/direct/connection_io.hpp"
#include "bin/vrax-client/mixed_inbound/backoff_table.hpp"
#include "bin/vrax-client/mixed_inbound/mixed_inbound.hpp"

namespace inbound_test {

using namespace vrax;
using asio::ip::tcp;

namespace {

class FixedFakeIps final : public routing::FakeIpLookup {
 public:
  // Knows a single address; any other gives nullopt, which the tests use as the unknown fake IP.
  std::optional<std::string> name_for_fake_ip(const Ipv4& a) const override {
    if (a == Ipv4{{198, 18, 0, 5}}) return "localhost";
    return std::nullopt;
  }
};

config::RuleConfig rule(std::vector<std::string> exact, std::string kind) {
  config::RuleConfig r;
  r.match_domain_exact = std::move(exact);
  r.action.kind = std::move(kind);
  return r;
}

}  // namespace

ProxyPort::ProxyPort(std::optional<std::string> fallback, std::uint64_t zero_rtt_max, const char* bind) {
  auto cfg = std::make_shared<config::ClientConfig>();
  cfg->effective_default_upstream = "default";
  for (const char* id : {"default", "backup"}) {
    config::UpstreamConfig upstream;
    upstream.id = id;
    cfg->upstreams.push_back(upstream);
  }
  cfg->fallback_upstream = std::move(fallback);
  cfg->zero_rtt_max = zero_rtt_max;
  config::RoutingConfig routing;
  routing.default_action.kind = "proxy";
  routing.default_action.upstream = "default";
  routing.rules = {rule({"blocked.test"}, "block"), rule({"localhost", "direct.test"}, "direct")};
  cfg->routing = routing;
  // The id list must cover the upstreams named in the rules. A failure throws here, before a
  // thread exists that would need joining.
  auto rules = routing::RuleSet::compile(routing, {"default", "backup"}, {}, nullptr);
  if (!rules) throw std::runtime_error("test rules do not compile");

  tunnels_ = std::make_shared<FakeTunnels>(io_);
  context_ = std::make_shared<inbound::InboundContext>();
  context_->config = cfg;
  context_->rules = std::make_shared<const routing::RuleSet>(std::move(*rules));
  context_->health = std::make_shared<routing::HealthyUpstreams>();
  context_->tunnels = tunnels_;
  context_->fake_ips = std::make_shared<FixedFakeIps>();
  // Shared flag that a test may clear while the port is running, to see new connections closed.
  context_->active = std::make_shared<std::atomic<bool>>(true);
  context_->backoff = std::make_shared<inbound::BackoffTable>();

  // Port 0 lets the system choose a free port, so test runs do not collide; the real number is
  // read back on the next line.
  acceptor_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address(bind), 0));
  port_ = acceptor_->local_endpoint().port();
  context_->proxy_port = acceptor_->local_endpoint();
  // The coroutine works on a reference to the acceptor, so acceptor_ must outlive the threads that
  // run it. Nothing executes until those threads start below.
  asio::co_spawn(io_, inbound::run_mixed_inbound(*acceptor_, context_), asio::detached);
  // Keeps run() from returning in a moment when no operation is pending.
  work_.emplace(io_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

ProxyPort::~ProxyPort() {
  work_.reset();
  // Dropping the guard is not enough, since the pending accept would keep run() going; stop()
  // makes both threads return so that they can be joined. A std::thread destroyed while still
  // joinable would terminate the process.
  io_.stop();
  for (auto& t : threads_) t.join();
}

tcp::socket connect_to(asio::io_context& io, std::uint16_t port, const char* from) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

void send_all(tcp::socket& s, ByteSpan data) { asio::write(s, asio::buffer(data.data(), data.size())); }

Bytes read_exactly(tcp::socket& s, std::size_t n) {
  Bytes out(n);
  asio::error_code ec;
  // The error code overload keeps an early close from throwing; the bytes read so far are kept and
  // the vector is cut to them.
  const auto got = asio::read(s, asio::buffer(out), ec);
  out.resize(got);
  return out;
}

Bytes read_to_end(tcp::socket& s) {
  Bytes out;
  std::array<std::uint8_t, 65536> buffer{};
  // Not Asio's read: it waits on past SO_RCVTIMEO.
  for (;;) {
    const auto n = ::recv(s.native_handle(), buffer.data(), buffer.size(), 0);
    // Zero is an orderly close, a negative value an error or the expired receive limit. They all
    // return the bytes gathered so far, so a caller that must tell a close from a timeout has to
    // look at the elapsed time.
    if (n <= 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
}

ClosedExchange exchange_until_close(asio::io_context& io, std::uint16_t port, ByteSpan request, bool half_close) {
  // GoogleTest allows one capture of standard error at a time, so the caller must not have one
  // open. The capture covers the whole process and thus the proxy's threads.
  testing::internal::CaptureStderr();
  auto s = connect_to(io, port);
  send_all(s, request);
  if (half_close) s.shutdown(tcp::socket::shutdown_send);
  ClosedExchange out;
  out.reply = read_to_end(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the log line follows the close
  out.logged = testing::internal::GetCapturedStderr();
  return out;
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A command that cannot be started gives an empty string, and an exit status is not reported, so
  // callers have to judge the output.
  if (!pipe) return out;
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace inbound_test

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <fstream>
#include <random>

namespace inbound_test {

WebServer::WebServer() {
  char tmpl[] = "/tmp/inbound-web-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  {
    // The fixed seed gives the same file on each run: 524,288 values of 8 bytes, or 4,194,304
    // bytes. The enclosing block closes the stream, and so flushes it, before the digest is taken.
    std::mt19937_64 rng(42);
    std::ofstream f(dir_ + "/big.bin", std::ios::binary);
    for (int i = 0; i < (4 << 20) / 8; ++i) {
      const auto v = rng();
      f.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  sha_ = run_command("sha256sum " + dir_ + "/big.bin | cut -c1-64");
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  // If python3 cannot be executed, the child exits, the pipe reaches its end with an empty line,
  // and the constructor throws below.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir_.c_str(),
             nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // Reading the first output line also waits for the server to be bound, since it prints the port
  // it was given.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // "Serving HTTP on 127.0.0.1 port 43210 (http://127.0.0.1:43210/) ..."
  const auto at = line.find(" port ");
  if (at == std::string::npos) throw std::runtime_error("http.server did not start: " + line);
  // Skips the six characters of " port "; stoi stops at the space after the digits, so the line
  // shown above yields 43210.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(at + 6)));
}

WebServer::~WebServer() {
  // A pid of -1 passed to kill would signal every process this one may signal, hence the guard.
  // The child is reaped before its directory is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  run_command("rm -rf " + dir_);
}

namespace {

asio::awaitable<void> echo_tcp_session(tcp::socket s) {
  std::array<std::uint8_t, 16384> buffer{};
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), inbound::nothrow);
    // Adds n before looking at the error, so bytes delivered together with an error would still
    // count. End of input arrives as an error too and leads to the answer.
    total += n;
    if (ec) break;
  }
  const std::string answer = "got " + std::to_string(total) + " bytes";
  co_await asio::async_write(s, asio::buffer(answer), inbound::nothrow);
}

asio::awaitable<void> echo_tcp(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(inbound::nothrow);
    if (ec) co_return;
    // Sessions run as coroutines of their own, so a connection that stays open does not hold up
    // the next accept.
    asio::co_spawn(acceptor.get_executor(), echo_tcp_session(std::move(s)), asio::detached);
  }
}

asio::awaitable<void> echo_udp(asio::ip::udp::socket s) {
  // Larger than any UDP payload over IPv4, so datagrams are not cut. One buffer is enough because
  // the reply is sent before the next receive.
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buffer), from, inbound::nothrow);
    if (ec) co_return;
    co_await s.async_send_to(asio::buffer(buffer.data(), n), from, inbound::nothrow);
  }
}

}  // namespace

EchoServers::EchoServers() {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp_port_ = acceptor.local_endpoint().port();
  asio::ip::udp::socket udp(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp_port_ = udp.local_endpoint().port();
  asio::co_spawn(io_, echo_tcp(std::move(acceptor)), asio::detached);
  asio::co_spawn(io_, echo_udp(std::move(udp)), asio::detached);
  // Started last, when both coroutines are queued. Their pending accept and receive keep run()
  // busy, so no work guard is needed.
  thread_ = std::thread([this] { io_.run(); });
}

EchoServers::~EchoServers() {
  io_.stop();
  thread_.join();
}

}  // namespace inbound_test
