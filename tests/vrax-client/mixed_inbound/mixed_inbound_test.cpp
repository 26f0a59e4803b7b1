/*
 * Checks how the shared SOCKS5 and HTTP port treats a client before a protocol handler has
 * finished with it, and which errors count as quiet. The connection tests judge by the bytes
 * received before the close and by the time it took.
 */
#include "bin/vrax-client/mixed_inbound/mixed_inbound.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "bin/vrax-client/direct/relay.hpp"
#include "support/hex.hpp"
#include "tests/vrax-client/inbound_fixture.hpp"

namespace inbound_test {
namespace {

using namespace vrax;
using namespace std::chrono_literals;
using asio::ip::tcp;
using support::hex;
using support::to_hex;

TEST(MixedInbound, ClosesUnclassifiableAndSilentClients) {
  ProxyPort proxy;
  asio::io_context io;
  auto lower = connect_to(io, proxy.port());
  send_all(lower, "abc");
  EXPECT_TRUE(read_to_end(lower).empty());

  const auto start = std::chrono::steady_clock::now();
  auto silent = connect_to(io, proxy.port());
  EXPECT_TRUE(read_to_end(silent).empty());
  const auto waited = std::chrono::steady_clock::now() - start;
  // Without input the port gives up after about two seconds. The upper bound matters: read_to_end
  // also returns empty at its own 10 s limit, and only the time tells the two apart.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 4s);

  const auto start2 = std::chrono::steady_clock::now();
  auto after_greeting = connect_to(io, proxy.port());
  send_all(after_greeting, hex("050100"));
  // The greeting is answered with 0500, then the missing request runs into a second, longer limit
  // of about five seconds.
  EXPECT_EQ(to_hex(read_to_end(after_greeting)), "0500");
  const auto waited2 = std::chrono::steady_clock::now() - start2;
  EXPECT_GE(waited2, 4900ms);
  EXPECT_LT(waited2, 7s);
}

TEST(MixedInbound, InactiveFlagClosesNewConnections) {
  ProxyPort proxy;
  // Cleared while the accept loop is already running, so the flag has to be read for new
  // connections and not just at start.
  proxy.context().active->store(false);
  asio::io_context io;
  auto s = connect_to(io, proxy.port());
  send_all(s, hex("050100"));
  EXPECT_TRUE(read_to_end(s).empty());
}

TEST(MixedInbound, QuietErrors) {
  using inbound::InboundErrc;
  using inbound::InboundError;
  // Quiet are the errors of a peer or tunnel that simply went away. A refused connection, a
  // refused tunnel open and an early end of input must still be reported.
  EXPECT_TRUE(inbound::is_quiet_error(InboundError::io(std::make_error_code(std::errc::connection_reset))));
  EXPECT_TRUE(inbound::is_quiet_error(InboundError::io(std::make_error_code(std::errc::connection_aborted))));
  EXPECT_TRUE(inbound::is_quiet_error(InboundError::io(std::make_error_code(std::errc::broken_pipe))));
  EXPECT_TRUE(inbound::is_quiet_error(
      InboundError::make(InboundErrc::TunnelOpenGone, "open SOCKS TCP stream: dispatcher closed")));
  EXPECT_TRUE(inbound::is_quiet_error(inbound::stream_error(frame::MuxError::closed())));
  EXPECT_FALSE(inbound::is_quiet_error(InboundError::make(InboundErrc::TunnelOpen, "open SOCKS TCP stream: refused")));
  EXPECT_FALSE(inbound::is_quiet_error(InboundError::io(std::make_error_code(std::errc::connection_refused))));
  EXPECT_FALSE(inbound::is_quiet_error(InboundError::make(InboundErrc::EarlyEof)));
  // The text carries the Linux error number, so this expectation holds on that platform.
  EXPECT_EQ(InboundError::io(std::make_error_code(std::errc::connection_reset)).to_string(),
            "Connection reset by peer (os error 104)");
}

}  // namespace
}  // namespace inbound_test
