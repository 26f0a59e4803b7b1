/*
 * Runs the real upstream manager against a real server process over loopback, in standard and in
 * reality mode. Each test writes a server configuration, starts the process, builds a matching
 * client configuration from the port it reports, then opens streams and compares error texts, log
 * lines and counter differences. The two configurations must agree on user, mode and keys, so both
 * are built here from the same constants and helpers. Coroutines advance only while the test
 * drives its io_context.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include "bin/vrax-client/upstream/live_upstream.hpp"
#include "support/run_coroutine.hpp"
#include "tests/vrax-cloak/tls/openssl_peer.hpp"
#include "tests/vrax-cloak/transport/relay_attacker.hpp"
#include "tests/vrax-cloak/transport/server_process.hpp"
#include "tests/vrax-dns/dnsmasq.hpp"
#include "vrax-cloak/frame/open_request.hpp"
#include "vrax-core/counters.hpp"
#include "vrax-crypto/hex.hpp"
#include "vrax-crypto/x25519.hpp"

namespace {

using namespace vrax;
using namespace vrax::upstream;
using support::run;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* user = "00010203-0405-0607-0809-0a0b0c0d0e0f";

enum class Mode { Standard, Reality };

// Generated once per process and then shared: server_toml hands out the private half and
// upstream_for the public half, so a second pair would make every reality handshake fail.
const crypto::X25519Keypair& reality_keys() {
  static const auto pair = crypto::x25519_generate();
  return pair;
}

// The extra text goes last because a TOML table header such as [faults] claims every key after it;
// placed earlier, it would swallow the mode and key settings. Port 0 lets the system choose a free
// port, which tests read back with server.port().
std::string server_toml(Mode m, const std::string& extra = "") {
  std::string t = "listen = \"127.0.0.1:0\"\nusers = [\"" + std::string(user) + "\"]\nallow_targets = \"loopback\"\n";
  if (m == Mode::Reality) {
    t += "mode = \"reality\"\nreality_private_key = \"" + crypto::encode_hex(reality_keys().private_key) + "\"\n";
  } else {
    const auto& pki = tls_test::test_pki();
    t += "mode = \"standard\"\ncertificate = \"" + pki.ec_cert + "\"\nprivate_key = \"" + pki.ec_key + "\"\n";
  }
  return t + extra;
}

// Standard mode trusts the test certificate given to the server and expects the name localhost.
// Reality mode instead carries the public key and demands the binding, which the relay test below
// depends on.
config::UpstreamConfig upstream_for(Mode m, const std::string& server) {
  config::UpstreamConfig u;
  u.id = "u";
  u.server = server;
  u.uuid = user;
  if (m == Mode::Reality) {
    u.mode = "reality";
    u.masquerade_domain = "www.example.com";
    u.reality_public_key = crypto::encode_hex(reality_keys().public_key);
    u.reality_require_binding = true;
  } else {
    u.sni = "localhost";
    u.trusted_cert_der_path = tls_test::test_pki().ec_der;
  }
  return u;
}

// Tests take a reading before the action and compare the difference, since earlier tests in the
// same process may already have moved the counter.
std::uint64_t counter(Counter c) { return snapshot()[static_cast<std::size_t>(c)]; }

Bytes connect_request() {
  return *frame::encode_open_request(frame::Command::Connect, TargetAddress{Ipv4{{127, 0, 0, 1}}}, 9, 0, {});
}

class LiveTest : public ::testing::TestWithParam<Mode> {
 protected:
  // The callbacks capture this, so the manager must not log after the fixture is gone. Warnings
  // land in err together with errors, so an exact match on err also rules out stray warnings.
  std::shared_ptr<UpstreamManager> make(config::UpstreamConfig u) {
    config.upstreams = {std::move(u)};
    UpstreamManagerOptions options;
    options.output.out = [this](std::string_view l) { out.emplace_back(l); };
    options.output.err = [this](std::string_view l) { err.emplace_back(l); };
    options.output.warn = [this](std::string_view l) { err.emplace_back(l); };
    options.timings.acquire_retry = 50ms;
    return make_upstream_manager(io.get_executor(), config, options);
  }

  asio::io_context io;
  // Without this guard the io_context would stop whenever it ran out of pending work, even with a
  // coroutine still waiting.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  config::ClientConfig config;
  std::vector<std::string> out, err;
};

TEST_P(LiveTest, WarmUpFillsThePoolAndOpensUseIt) {
  transport_test::ServerProcess server(server_toml(GetParam()));
  ASSERT_TRUE(server.running());
  config.pool_min_size = 2;
  auto m = make(upstream_for(GetParam(), "127.0.0.1:" + std::to_string(server.port())));
  auto report = run(io, m->warm_up());
  EXPECT_EQ(report.connections, 2u);
  EXPECT_THAT(out, ElementsAre("vrax-client warm pool: 2 pre-handshaked Kestrune connection(s) across 1 upstream(s)"));

  // Read after the warm-up, so any later difference could come only from the opens. Three opens on
  // two connections must add none.
  const auto attempts = counter(Counter::ReconnectAttempts);
  for (int i = 0; i < 3; ++i) {
    auto opened = run(io, m->open_stream("ctx", "u", connect_request()));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(opened->upstream_id, "u");
  }
  EXPECT_EQ(counter(Counter::ReconnectAttempts), attempts);
  EXPECT_EQ(m->try_warm_connections("u"), 2u);
  EXPECT_THAT(m->try_last_error("u"), std::nullopt);  // warm-up records no latency
}

TEST_P(LiveTest, RefusingServerFailsAfterTwoEstablishments) {
  transport_test::ServerProcess server(server_toml(GetParam(), "[faults]\nrefuse = true\n"));
  ASSERT_TRUE(server.running());
  auto m = make(upstream_for(GetParam(), "127.0.0.1:" + std::to_string(server.port())));
  const auto reality_failed = counter(Counter::RealityHandshakesFailed);
  auto opened = run(io, m->open_stream("ctx", "u", connect_request()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(),
            "ctx: tunnel(u) failed: ctx: acquire upstream: upstream `u`: resolved addresses failed");
  // Two establishments give one line: only the first failure announces a retry, the second is
  // returned to the caller.
  EXPECT_THAT(err, ElementsAre("upstream `u`: acquire failed (attempt 1/2), retrying in 50ms: "
                               "upstream `u`: resolved addresses failed"));
  // Each of the two establishments counts one failed reality handshake; standard mode leaves that
  // counter alone.
  EXPECT_EQ(counter(Counter::RealityHandshakesFailed) - reality_failed, GetParam() == Mode::Reality ? 2u : 0u);
}

TEST_P(LiveTest, ServerClosingBeforeCapsCountsTheHandshakeAndTheFailure) {
  transport_test::ServerProcess server(server_toml(GetParam(), "[faults]\nclose_after_auth = true\n"));
  ASSERT_TRUE(server.running());
  auto m = make(upstream_for(GetParam(), "127.0.0.1:" + std::to_string(server.port())));
  const auto ok = counter(Counter::RealityHandshakesOk), failed = counter(Counter::ReconnectFailed);
  auto opened = run(io, m->open_dedicated_stream("ctx", "u", connect_request()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(),
            "ctx: dedicated tunnel(u) failed: ctx: acquire dedicated upstream: connection closed before CAPS");
  // The handshake finishes before the server closes, so reality mode counts it as good while the
  // establishment as a whole counts as failed. A dedicated open is not retried, hence one failure
  // and not two.
  EXPECT_EQ(counter(Counter::RealityHandshakesOk) - ok, GetParam() == Mode::Reality ? 1u : 0u);
  EXPECT_EQ(counter(Counter::ReconnectFailed) - failed, 1u);
}

INSTANTIATE_TEST_SUITE_P(modes, LiveTest, ::testing::Values(Mode::Standard, Mode::Reality),
                         [](const auto& p) { return p.param == Mode::Standard ? "standard" : "reality"; });

// A separate suite name lets the relay test run with the reality parameter alone, while still
// using the LiveTest fixture.
class LiveRealityTest : public LiveTest {};

TEST_P(LiveRealityTest, RelayWithItsOwnKeyShareCountsAsAFailedRealityHandshake) {
  transport_test::ServerProcess server(server_toml(Mode::Reality));
  ASSERT_TRUE(server.running());
  // Already listening before the manager connects, so the client cannot arrive too early.
  asio::ip::tcp::acceptor relay_port(io, {asio::ip::address_v4::loopback(), 0});
  // One relay per establishment: the first and its retry.
  std::vector<transport_test::RelayOutcome> relayed;
  // The coroutines borrow relay_port, server and relayed by reference and make progress only once
  // run drives io below. Each serves one connection, so a single relay would leave the retry
  // without an answer.
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          relayed.push_back(co_await transport_test::relay_once(relay_port, server.port()));
        },
        asio::detached);
  auto m = make(upstream_for(Mode::Reality, "127.0.0.1:" + std::to_string(relay_port.local_endpoint().port())));
  const auto ok = counter(Counter::RealityHandshakesOk), failed = counter(Counter::RealityHandshakesFailed);
  auto opened = run(io, m->open_stream("ctx", "u", connect_request()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(counter(Counter::RealityHandshakesFailed) - failed, 2u);
  // Unchanged although the relay completed its handshake: a failed binding must not count as a
  // good one.
  EXPECT_EQ(counter(Counter::RealityHandshakesOk), ok);
  EXPECT_EQ(opened.error().to_string(),
            "ctx: tunnel(u) failed: ctx: acquire upstream: upstream `u`: resolved addresses failed");
  while (relayed.size() < 2) io.run_one();
  // The client can fail before the relays have stored their outcomes, which is why the loop above
  // keeps running io until both are present.
  for (const auto& r : relayed) {
    EXPECT_TRUE(r.handshake_done) << r.error;  // refused after the handshake, by the binding
    EXPECT_FALSE(r.identity);
  }
}

INSTANTIATE_TEST_SUITE_P(reality, LiveRealityTest, ::testing::Values(Mode::Reality));

TEST(LivePinned, PinnedAddressesThatRefuseFallBackToAFreshLookup) {
  transport_test::ServerProcess server(server_toml(Mode::Reality));
  ASSERT_TRUE(server.running());
  // The name resolves to one address that is also pinned and one that is not, so the fresh lookup
  // has exactly one new address to offer: 127.0.0.1.
  dns_test::Dnsmasq dnsmasq({"up.test,127.0.0.1", "up.test,127.0.0.2"});
  ASSERT_TRUE(dnsmasq.running());

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  const auto port = server.port();
  auto u = upstream_for(Mode::Reality, "up.test:" + std::to_string(port));
  u.pinned_addresses = {{IpAddress{Ipv4{{127, 0, 0, 2}}}, port}, {IpAddress{Ipv4{{127, 0, 0, 3}}}, port}};
  config::ClientConfig config;
  config.upstreams = {u};
  config.dns.emplace();
  config.dns->upstream_direct = dnsmasq.address().to_string();
  std::vector<std::string> err;
  UpstreamManagerOptions options;
  options.output.err = [&](std::string_view l) { err.emplace_back(l); };
  auto m = make_upstream_manager(io.get_executor(), config, options);

  auto opened = run(io, m->open_stream("ctx", "u", connect_request()));
  ASSERT_TRUE(opened) << opened.error().to_string();
  const std::string a = "127.0.0.1:" + std::to_string(port);
  EXPECT_THAT(err, ElementsAre("upstream `u`: all 2 pinned IP(s) failed \xE2\x80\x94 performing fresh DNS lookup",
                               "upstream `u`: fresh DNS connected to " + a, "upstream `u`: fresh DNS connected"));
  // An open on demand records a latency, unlike the warm-up in the test above that leaves
  // last_error empty.
  EXPECT_THAT(m->try_last_error("u"), ::testing::Optional(HasSubstr("rtt ")));
}

}  // namespace
