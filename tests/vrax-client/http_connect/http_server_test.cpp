#include "bin/vrax-client/http_connect/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/vrax-client/inbound_fixture.hpp"

namespace inbound_test {
namespace {

using namespace vrax;
using namespace std::chrono_literals;
using asio::ip::tcp;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

constexpr std::string_view bad_request = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
constexpr std::string_view forbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
constexpr std::string_view timeout = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n";
constexpr std::string_view bad_gateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
// Carries no "Connection: close", unlike the refusals: the connection lives on as a tunnel, so
// tests read exactly this many bytes and then keep using the socket.
constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";

TEST(HttpServer, AnswersEachRefusalAndCloses) {
  struct Case {
    const char* name;
    std::string head;
    std::string_view response;
    // Held without the final newline, which the check adds; empty means that nothing at all may be
    // logged.
    std::string logged;
  };
  const Case cases[] = {
      {"no Host", "GET /index.html HTTP/1.1\r\nAccept: */*\r\n\r\n", bad_request, ""},
      {"https scheme", "GET https://example.com/ HTTP/1.1\r\n\r\n", bad_request, ""},
      {"four tokens", "GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", bad_request, ""},
      {"not HTTP/", "GET / HTTQ/1.1\r\nHost: a\r\n\r\n", bad_request, ""},
      {"blocked", "CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", forbidden, "route blocked.test:443 -> block"},
      {"bracketed IPv6", "CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", bad_gateway, ""},
      {"unknown fake IP", "GET http://198.18.0.9/ HTTP/1.1\r\n\r\n", bad_gateway, ""},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(8'200, 'a') + "\r\n\r\n", timeout,
       "client conn ended: HTTP request head too large"},
      {"early eof", "GET / HTTP/1.1\r\n", timeout, "client conn ended: early eof reading HTTP request"},
  };
  ProxyPort proxy;
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the "early eof" case closes its sending side. The other heads are complete, so the
    // proxy must answer and close without seeing an end of input. The string_view makes this a
    // comparison of text, not of pointers.
    const auto r = exchange_until_close(io, proxy.port(), as_bytes(c.head), std::string_view(c.name) == "early eof");
    EXPECT_EQ(text(r.reply), c.response);
    EXPECT_EQ(r.logged, c.logged.empty() ? "" : c.logged + "\n");
  }
}

TEST(HttpServer, SlowHeadGetsTimeoutAfterFiveSeconds) {
  ProxyPort proxy;
  asio::io_context io;
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  auto s = connect_to(io, proxy.port());
  send_all(s, "GET / HTTP/1.1\r\n");
  EXPECT_EQ(text(read_to_end(s)), timeout);
  // Leaves 100 ms of slack below the five seconds. The client's own receive limit is 10 s, so a
  // read that ends near five seconds was ended by the proxy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "client conn ended: timeout reading HTTP request head\n");
}

TEST(HttpServer, CurlFetchesAFileOnEveryPath) {
  ProxyPort proxy;
  WebServer web;
  const std::string p = std::to_string(proxy.port()), w = std::to_string(web.port());
  struct Case {
    const char* options;
    const char* host;
  };
  const Case cases[] = {
      {"", "localhost"},               // plain, direct
      {"", "127.0.0.1"},               // plain, tunnel
      {"--proxytunnel", "localhost"},  // CONNECT, direct
      {"--proxytunnel", "127.0.0.1"},  // CONNECT, tunnel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.host);
    const auto sha = run_command(std::string("curl -sS --max-time 60 ") + c.options + " -x http://127.0.0.1:" + p +
                                 " http://" + c.host + ":" + w + "/big.bin | sha256sum | cut -c1-64");
    // Both digests come out of the same cut command and keep its newline, so they compare as they
    // are. A failed or shortened download shows up as a different digest, since curl's exit status
    // is lost in the pipe.
    EXPECT_EQ(sha, web.big_sha256());
  }
}

TEST(HttpServer, ConnectCarriesPipelinedBytesAndHalfCloses) {
  ProxyPort proxy;
  EchoServers echo;
  asio::io_context io;
  for (const char* host : {"127.0.0.1", "direct.test"}) {  // tunnel, then direct
    SCOPED_TRACE(host);
    auto s = connect_to(io, proxy.port());
    // "direct.test" is only a label for the loop; the request names localhost, which the rules
    // also send direct and which resolves to the echo server.
    const std::string authority =
        std::string(host == std::string("direct.test") ? "localhost" : host) + ":" + std::to_string(echo.tcp_port());
    // The last nine bytes leave in the same write as the head, before the proxy has answered, so
    // it must keep what follows the blank line and forward it.
    send_all(s, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\npipelined");
    EXPECT_EQ(text(read_exactly(s, established.size())), established);
    send_all(s, "+more");
    // The echo server answers only at end of input. Its answer therefore proves that the
    // half-close travelled through and that the other direction stayed open: 9 bytes of
    // "pipelined" plus 5 of "+more" make 14.
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(text(read_to_end(s)), "got 14 bytes");
  }
  const auto requests = proxy.tunnels().requests();
  // Two connections were made but one request is recorded, because the direct one does not touch
  // the tunnels.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(text(requests[0].initial_data), "pipelined");
}

TEST(HttpServer, PlainRequestIsRewrittenAndLargeBodiesAreHeldBack) {
  ProxyPort proxy;
  EchoServers echo;
  asio::io_context io;
  auto s = connect_to(io, proxy.port());
  const std::string body(100'000, 'b');
  const std::string head =
      "POST http://127.0.0.1:" + std::to_string(echo.tcp_port()) + "/up?x HTTP/1.1\r\nHost: ignored\r\n\r\n";
  send_all(s, head + body);
  s.shutdown(tcp::socket::shutdown_send);
  // The absolute URI shrinks to its path and query, while the Host header passes through unchanged
  // although it differs from the target. The new head has 38 bytes, so the echo server must count
  // 100,038.
  const std::string rewritten = "POST /up?x HTTP/1.1\r\nHost: ignored\r\n\r\n";
  EXPECT_EQ(text(read_to_end(s)), "got " + std::to_string(rewritten.size() + body.size()) + " bytes");
  const auto requests = proxy.tunnels().requests();
  ASSERT_EQ(requests.size(), 1u);
  // Only part of the 100,000-byte body may travel with the opening request; the count above shows
  // that the rest followed on the stream.
  EXPECT_LE(requests[0].initial_data.size(), 61'440u);
  EXPECT_EQ(text(requests[0].initial_data).substr(0, rewritten.size()), rewritten);
}

TEST(HttpServer, ConnectClosedDuringSetupRetriesTheFallback) {
  ProxyPort proxy("backup");
  proxy.tunnels().set_far_end("default", FarEnd::ResetOnOpen);
  EchoServers echo;
  asio::io_context io;
  testing::internal::CaptureStderr();
  auto s = connect_to(io, proxy.port());
  send_all(s, "CONNECT 127.0.0.1:" + std::to_string(echo.tcp_port()) + " HTTP/1.1\r\n\r\n");
  // The client sees a single 200, sent after the fallback opened; the reset of the first tunnel
  // stays invisible to it.
  EXPECT_EQ(text(read_exactly(s, established.size())), established);
  s.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(text(read_to_end(s)), "got 0 bytes");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warn: open HTTP CONNECT stream: tunnel(default) closed during HTTP CONNECT setup; retrying fallback "
            "tunnel(backup)\n");
  EXPECT_EQ(proxy.tunnels().failures(), std::vector<std::string>{"default"});
  // Both attempts are listed in order, but only "default" is reported as failed.
  EXPECT_EQ(proxy.tunnels().opened_upstreams(), (std::vector<std::string>{"default", "backup"}));
}

TEST(HttpServer, ConnectSetupFailuresEndWithoutAResponse) {
  struct Case {
    const char* name;
    std::optional<std::string> fallback;
    FarEnd backup;
    bool confirms;
    FarEnd primary;
    std::string logged;
  };
  // A fallback without a pool must behave as if no fallback were set: no retry warning, only the
  // error about the first tunnel.
  const Case cases[] = {
      {"closed, no fallback", std::nullopt, FarEnd::Relay, false, FarEnd::ResetOnOpen,
       "client conn ended: open HTTP CONNECT stream: tunnel(default) closed during HTTP CONNECT setup"},
      {"fallback closed too", "backup", FarEnd::ResetOnOpen, false, FarEnd::ResetOnOpen,
       "warn: open HTTP CONNECT stream: tunnel(default) closed during HTTP CONNECT setup; retrying fallback "
       "tunnel(backup)\n"
       "client conn ended: open HTTP CONNECT stream: fallback tunnel(backup) closed during HTTP CONNECT setup"},
      {"fallback without pool", "nowhere", FarEnd::Relay, false, FarEnd::ResetOnOpen,
       "client conn ended: open HTTP CONNECT stream: tunnel(default) closed during HTTP CONNECT setup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyPort proxy(c.fallback);
    proxy.tunnels().set_far_end("default", c.primary);
    proxy.tunnels().set_far_end("backup", c.backup);
    proxy.tunnels().confirms_connect = c.confirms;
    asio::io_context io;
    testing::internal::CaptureStderr();
    auto s = connect_to(io, proxy.port());
    send_all(s, "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
    // Once the tunnel setup has begun, a failure closes the connection with no HTTP status, unlike
    // the 502 for a target that is turned down earlier.
    EXPECT_EQ(text(read_to_end(s)), "");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged + "\n");
  }
}

TEST(HttpServer, SilentConfirmingTunnelTimesOutAfterTenSeconds) {
  ProxyPort proxy;
  proxy.tunnels().set_far_end("default", FarEnd::Silent);
  proxy.tunnels().confirms_connect = true;
  asio::io_context io;
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  auto s = connect_to(io, proxy.port());
  // Replaces the 10 s receive limit set by connect_to. With that limit the client could give up at
  // the same moment as the proxy, and read_to_end returns the same empty result for both.
  timeval tv{15, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send_all(s, "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(text(read_to_end(s)), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "client conn ended: open HTTP CONNECT stream: tunnel(default) did not confirm upstream connect within 10s\n");
  EXPECT_EQ(proxy.tunnels().failures(), std::vector<std::string>{"default"});
}

TEST(HttpServer, SilentTunnelWithoutConfirmationIsTakenAsConfirmed) {
  ProxyPort proxy;
  proxy.tunnels().set_far_end("default", FarEnd::Silent);
  asio::io_context io;
  auto s = connect_to(io, proxy.port());
  send_all(s, "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
  // Same silent far end as in the test before, but confirms_connect keeps its default here, so the
  // 200 comes without any word from the tunnel.
  EXPECT_EQ(text(read_exactly(s, established.size())), established);
}

}  // namespace
}  // namespace inbound_test
