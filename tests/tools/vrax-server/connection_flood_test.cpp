// A flood of idle connections against a real vrax-server: over the caps on
// unauthenticated connections new ones are closed at once, and users keep
// being served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "live_server.hpp"
#include "tests/vrax-cloak/transport/server_process.hpp"
#include "vrax-cloak/frame/open_request.hpp"
#include "vrax-core/read_file.hpp"

namespace {

using namespace vrax;
using namespace server_test;
using asio::ip::tcp;
using transport_test::ServerProcess;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(nothrow);
}

// flood opens `count` idle connections from `source` (a loopback address).
void flood(asio::io_context& io, std::vector<tcp::socket>& into, const char* source, std::uint16_t port, int count) {
  for (int i = 0; i < count; ++i) {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind({asio::ip::make_address(source), 0});
    asio::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) into.push_back(std::move(s));
  }
}

bool closed_by_peer(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char byte;
  const auto n = recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// closed_count waits up to 5 s for `expected` of `sockets` to be closed by
// the server, and returns how many are.
asio::awaitable<std::size_t> closed_count(std::vector<tcp::socket>& sockets, std::size_t expected) {
  std::size_t closed = 0;
  for (int i = 0; i < 50; ++i) {
    closed = 0;
    for (auto& s : sockets) closed += closed_by_peer(s) ? 1 : 0;
    if (closed >= expected) break;
    co_await sleep_for(100ms);
  }
  co_return closed;
}

// echo_through relays one message through the tunnel to the echo server.
asio::awaitable<std::string> echo_through(mux::Connection& mux, std::uint16_t echo_port) {
  auto stream = co_await mux.open(
      *frame::encode_open_request(frame::Command::Connect, TargetAddress{Ipv4{{127, 0, 0, 1}}}, echo_port, 0, {}));
  if (!stream) co_return stream.error().to_string();
  const std::string hello = "still served";
  (void)co_await stream->write(as_bytes(hello));
  std::string got;
  while (got.size() < hello.size()) {
    auto item = co_await stream->read();
    if (item.kind != mux::StreamRead::Kind::Data) co_return "stream ended: " + got;
    got.append(item.data.begin(), item.data.end());
  }
  co_return got;
}

asio::awaitable<void> echo(tcp::socket s) {
  std::array<std::uint8_t, 1024> buffer{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), nothrow);
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(buffer.data(), n), nothrow);
  }
}

asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), asio::detached);
  }
}

TEST(ConnectionFlood, IdleConnectionsOverTheCapsAreClosedAndUsersAreServed) {
  ServerProcess server(
      server_toml("allow_targets = \"loopback\"\nmax_unauthenticated = 8\nmax_unauthenticated_per_source = 4\n"));
  ASSERT_TRUE(server.running()) << server.stderr_text();
  asio::io_context ctx, flood_io;
  tcp::acceptor echo_listener(ctx, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(ctx, echo_server(echo_listener), asio::detached);
  const auto echo_port = echo_listener.local_endpoint().port();

  auto report = run_all(ctx, [&]() -> asio::awaitable<std::string> {
    std::string out;
    auto first = co_await establish(server.port());
    if (!first) co_return "first user: " + first.error().to_string();

    // One source: only its own four places are taken.
    std::vector<tcp::socket> one_source;
    flood(flood_io, one_source, "127.0.0.2", server.port(), 20);
    const auto closed_one = co_await closed_count(one_source, 16);
    out += "one source: " + std::to_string(closed_one) + " of " + std::to_string(one_source.size()) + " closed; ";
    auto second = co_await establish(server.port());
    out += second ? "new user served; " : "new user: " + second.error().to_string() + "; ";

    // More sources: the total cap of eight fills (four more from the next).
    std::vector<tcp::socket> more_sources;
    flood(flood_io, more_sources, "127.0.0.3", server.port(), 20);
    flood(flood_io, more_sources, "127.0.0.4", server.port(), 20);
    const auto closed_more = co_await closed_count(more_sources, 36);
    out += "more sources: " + std::to_string(closed_more) + " of " + std::to_string(more_sources.size()) + " closed; ";
    const auto first_echo = co_await echo_through(first->mux, echo_port);
    out += "first user: " + first_echo + "; ";
    if (second) {
      const auto second_echo = co_await echo_through(second->mux, echo_port);
      out += "new user: " + second_echo;
    }
    first->mux.close();
    if (second) second->mux.close();
    echo_listener.close();
    co_return out;
  }());
  EXPECT_EQ(report,
            "one source: 16 of 20 closed; new user served; more sources: 36 of 40 closed; "
            "first user: still served; new user: still served");
  const std::string warning = "vrax-server: 8 connections have not authenticated; closing new ones until some do\n";
  const std::string err = server.stderr_text();
  EXPECT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << "warned more than once:\n" << err;
}

// cpu_seconds: user and system time the process has used so far.
double cpu_seconds(pid_t pid) {
  const std::string text = vrax::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(ConnectionFlood, RunningOutOfDescriptorsPausesAcceptingWithoutSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime probes memory through a pipe; with no descriptor
  // left it reports every virtual call as invalid and stops the process.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  ServerProcess server(server_toml("allow_targets = \"loopback\"\n"), {"prlimit", "--nofile=32:32", "--"});
  ASSERT_TRUE(server.running()) << server.stderr_text();
  asio::io_context io;
  {
    std::vector<tcp::socket> idle;
    flood(io, idle, "127.0.0.2", server.port(), 40);
    std::this_thread::sleep_for(300ms);
    const double before = cpu_seconds(server.pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_seconds(server.pid()) - before, 0.3) << "the accept loop spins";
  }
  // The flood's sockets are closed; once the server notices, users are served.
  std::string result = "not tried";
  for (int attempt = 0; attempt < 20 && result != "established"; ++attempt) {
    asio::io_context ctx;
    result = run_all(ctx, [&]() -> asio::awaitable<std::string> {
      auto tunnel = co_await establish(server.port());
      if (!tunnel) co_return tunnel.error().to_string();
      tunnel->mux.close();
      co_return "established";
    }());
  }
  EXPECT_EQ(result, "established");
  const std::string warning = "vrax-server: cannot accept (Too many open files (os error 24)); retrying every 100 ms\n";
  EXPECT_NE(server.stderr_text().find(warning), std::string::npos) << server.stderr_text();
}

}  // namespace
