/*
 * Runs the client's connection setup against a real server process on loopback, in standard TLS
 * and REALITY modes, and compares results with exact texts. Each test writes a server
 * configuration, starts the process, and connects with matching upstream settings. attempt yields
 * an authenticated TLS connection, and finish turns it into a tunnel once the server's
 * capabilities have arrived; streams are then opened on the tunnel's mux. Later tests use attempt
 * alone to examine whether the REALITY signal is bound to the server's key share, directly and
 * through a relay.
 */
#include "vrax-cloak/transport/establish.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fstream>

#include "relay_attacker.hpp"
#include "server_process.hpp"
#include "support/run_coroutine.hpp"
#include "tests/vrax-cloak/tls/openssl_peer.hpp"
#include "vrax-cloak/frame/datagram.hpp"
#include "vrax-cloak/frame/open_request.hpp"
#include "vrax-cloak/tls/server_hello.hpp"
#include "vrax-crypto/hex.hpp"

namespace {

using namespace vrax;
using namespace vrax::transport;
using transport_test::ServerProcess;
// Makes an awaited operation return its error code as the first tuple element instead of throwing.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* user = "00010203-0405-0607-0809-0a0b0c0d0e0f";

struct RealityKeys {
  std::string private_hex;
  crypto::X25519Key public_key;
};
// The pair is generated once per process, so the private key written to the server's configuration
// and the public key given to the client belong together.
const RealityKeys& keys() {
  static const RealityKeys k = [] {
    auto pair = crypto::x25519_generate();
    return RealityKeys{crypto::encode_hex(pair.private_key), pair.public_key};
  }();
  return k;
}

enum class Mode { Standard, Reality };

// Port 0 lets the system choose a free port, which tests read back with server.port(). extra must
// come last because it may open a [faults] table, and TOML would assign any key after that header
// to the table.
std::string server_toml(Mode m, const std::string& extra) {
  std::string t = "listen = \"127.0.0.1:0\"\nusers = [\"" + std::string(user) + "\"]\nallow_targets = \"loopback\"\n";
  if (m == Mode::Reality) {
    t += "mode = \"reality\"\nreality_private_key = \"" + keys().private_hex + "\"\n";
  } else {
    const auto& pki = tls_test::test_pki();
    t += "mode = \"standard\"\ncertificate = \"" + pki.ec_cert + "\"\nprivate_key = \"" + pki.ec_key + "\"\n";
  }
  return t + extra;
}

UpstreamSettings upstream_for(Mode m) {
  UpstreamSettings u;
  u.id = "test";
  u.uuid = user;
  if (m == Mode::Reality) {
    u.mode = UpstreamMode::Reality;
    u.server_name = "www.example.com";
    u.reality_public_key = keys().public_key;
    u.reality_require_binding = true;
  } else {
    // The server uses a test certificate, so the client is given that same certificate in DER form
    // to check against.
    u.server_name = "localhost";
    u.certificate.check = tls::CertCheck::TrustedCertificate;
    u.certificate.trusted_der.clear();
    const std::string der = tls_test::read_file(tls_test::test_pki().ec_der);
    u.certificate.trusted_der.assign(der.begin(), der.end());
  }
  return u;
}

// One second keeps the timeout cases quick and is also the figure in their expected texts, "timed
// out after 1 s" and "within 1 s".
EstablishSettings short_bounds() {
  EstablishSettings s;
  s.attempt_bound = std::chrono::seconds(1);
  s.caps_wait = std::chrono::seconds(1);
  return s;
}

// settings is a reference, so it must outlive the coroutine. A temporary such as short_bounds() is
// fine inside the run_all call, because it lives until that full expression ends. upstream is
// taken by value and stays in the coroutine's own frame.
asio::awaitable<std::expected<TunnelConnection, EstablishError>> establish(std::uint16_t port,
                                                                           UpstreamSettings upstream,
                                                                           const EstablishSettings& settings) {
  auto tls = co_await attempt({asio::ip::address_v4::loopback(), port}, upstream, settings);
  if (!tls) co_return std::unexpected(tls.error());
  co_return co_await finish(std::move(*tls), settings);
}

using support::run_all;

// Passed by name: g++ 12 mishandles a temporary holding a string inside a
// co_await expression.
const EstablishSettings default_settings;

// An unexpected success becomes a text too, so a comparison with the expected error fails with a
// readable message.
std::string error_of(const std::expected<TunnelConnection, EstablishError>& r) {
  return r ? "(established)" : r.error().to_string();
}

// An echo server for relayed TCP: sends back everything, then ends.
asio::awaitable<void> echo_once(asio::ip::tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(nothrow);
  if (ec) co_return;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), nothrow);
    // End of file arrives as an error code, so the client's finished sending side is what normally
    // ends the loop.
    if (rec) break;
    co_await asio::async_write(socket, asio::buffer(buf.data(), n), nothrow);
  }
  // Closing the sending side tells the tunnel server that the echo is complete; read_all on the
  // client waits for the resulting End.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send);
}

// The argument before the initial data is 1 when there is such data and 0 otherwise. The result is
// dereferenced unchecked, so callers must pass data that can be encoded.
Bytes connect_request(std::uint16_t port, ByteSpan initial = {}) {
  return *frame::encode_open_request(frame::Command::Connect, TargetAddress{Ipv4{{127, 0, 0, 1}}}, port,
                                     initial.empty() ? 0 : 1, initial);
}

// read_all collects Data until End; a Reset or Closed is reported as text.
asio::awaitable<std::string> read_all(mux::Stream& s) {
  std::string out;
  for (;;) {
    auto r = co_await s.read();
    // Text received before a reset is kept in front of the marker, so a comparison with exactly
    // "<reset>" also shows that no data came first.
    if (r.kind == mux::StreamRead::Kind::Data) out.append(r.data.begin(), r.data.end());
    else if (r.kind == mux::StreamRead::Kind::End) co_return out;
    else co_return out + (r.kind == mux::StreamRead::Kind::Reset ? "<reset>" : "<closed>");
  }
}

// The parameter picks the server configuration and the client settings together, so each TEST_P
// body runs once per mode.
class EstablishTest : public ::testing::TestWithParam<Mode> {};

TEST_P(EstablishTest, relays_tcp_through_a_stream_with_initial_data) {
  ServerProcess server(server_toml(GetParam(), ""));
  ASSERT_TRUE(server.running()) << server.stderr_text();
  asio::io_context ctx;
  asio::ip::tcp::acceptor echo(ctx, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(ctx, echo_once(echo), asio::detached);
  // The lambda is called on the spot and its coroutine refers back to the closure for its
  // captures. That works because the closure lives until run_all returns, at the end of this
  // statement.
  auto text = run_all(ctx, [&]() -> asio::awaitable<std::string> {
    auto tunnel = co_await establish(server.port(), upstream_for(GetParam()), default_settings);
    if (!tunnel) co_return tunnel.error().to_string();
    if (!tunnel->caps.connect_confirmation()) co_return "no connect confirmation";
    const std::string hello = "hello ";
    // "hello " travels inside the open request and "world" in a later write. The echoed "hello
    // world" therefore shows that the initial data reached the target, and ahead of the stream's
    // data.
    auto stream = co_await tunnel->mux.open(connect_request(echo.local_endpoint().port(), as_bytes(hello)));
    if (!stream) co_return stream.error().to_string();
    const std::string more = "world";
    (void)co_await stream->write(as_bytes(more));
    (void)co_await stream->shutdown();
    auto echoed = co_await read_all(*stream);
    tunnel->mux.close();
    co_return echoed;
  }());
  EXPECT_EQ(text, "hello world");
}

TEST_P(EstablishTest, answers_ping_and_relays_udp_datagrams) {
  ServerProcess server(server_toml(GetParam(), ""));
  ASSERT_TRUE(server.running()) << server.stderr_text();
  asio::io_context ctx;
  asio::ip::udp::socket echo(ctx, {asio::ip::address_v4::loopback(), 0});
  // The lambda is handed over uncalled, so co_spawn keeps it alive together with its captures.
  // Calling it here would leave the coroutine with a destroyed closure after this statement.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 2048> buf{};
        asio::ip::udp::endpoint from;
        auto [ec, n] = co_await echo.async_receive_from(asio::buffer(buf), from, nothrow);
        if (!ec) co_await echo.async_send_to(asio::buffer(buf.data(), n), from, nothrow);
      },
      asio::detached);
  auto text = run_all(ctx, [&]() -> asio::awaitable<std::string> {
    auto tunnel = co_await establish(server.port(), upstream_for(GetParam()), default_settings);
    if (!tunnel) co_return tunnel.error().to_string();
    (void)co_await tunnel->mux.send_control(*frame::encode_control(frame::HeartbeatPing{{9, 8, 7, 6}}));
    // The pong must carry the ping's nonce, 9 8 7 6; a pong with another nonce fails the
    // comparison.
    auto pong = co_await tunnel->mux.recv_control();
    if (!pong || *frame::decode_control(*pong) != frame::ControlFrame{frame::HeartbeatPong{{9, 8, 7, 6}}})
      co_return "no pong";
    auto stream = co_await tunnel->mux.open(
        *frame::encode_open_request(frame::Command::UdpAssociate, TargetAddress{Ipv4{}}, 0, 0, {}));
    if (!stream) co_return stream.error().to_string();
    // The server's first message on the stream must be UdpAssocReady. Its association id is needed
    // to encode datagrams, so nothing can be sent before this read.
    auto ready = co_await stream->read();
    auto ready_frame = frame::decode_control(ready.data);
    if (!ready_frame || !std::holds_alternative<frame::UdpAssocReady>(*ready_frame)) co_return "no UdpAssocReady";
    const auto assoc = std::get<frame::UdpAssocReady>(*ready_frame).assoc_id;
    const std::string payload = "ping over udp";
    (void)co_await stream->write(*frame::encode_datagram(assoc, TargetAddress{Ipv4{{127, 0, 0, 1}}},
                                                         echo.local_endpoint().port(), as_bytes(payload)));
    auto reply = co_await stream->read();
    auto datagram = frame::decode_datagram(reply.data);
    tunnel->mux.close();
    if (!datagram) co_return "bad datagram";
    // The reply must name the echo socket's port and the same association, showing that the server
    // passes on the true source of the datagram.
    if (datagram->port != echo.local_endpoint().port() || datagram->assoc_id != assoc) co_return "wrong source";
    co_return std::string(datagram->payload.begin(), datagram->payload.end());
  }());
  EXPECT_EQ(text, "ping over udp");
}

// Faults that end the establishment, with the exact text the caller sees.
struct FaultCase {
  // Either a [faults] table or top-level keys. The first character decides whether the text goes
  // after or before the common configuration.
  const char* config;
  std::string expected;  // "{port}" stands for the server's port
};

TEST_P(EstablishTest, server_faults_end_the_establishment_with_their_texts) {
  // Two cases test different time limits: silence after the ClientHello runs into attempt_bound,
  // silence after authentication into caps_wait. An unknown user gives the same text as
  // close_after_auth, since the client sees just a closed connection. Flags 0x2e fail with version
  // 0 because bit 0x01 is missing.
  const FaultCase cases[] = {
      {"[faults]\nrefuse = true\n", "transport I/O: Connection refused"},
      {"[faults]\nsilent_after_client_hello = true\n", "127.0.0.1:{port}: timed out after 1 s"},
      {"[faults]\nclose_after_auth = true\n", "connection closed before CAPS"},
      {"[faults]\nsilent_after_auth = true\n", "no CAPS from the server within 1 s"},
      {"[faults]\nping_before_caps = true\n", "expected CAPS, got HeartbeatPing { nonce: [0, 0, 0, 1] }"},
      {"[faults]\nbad_caps_version = true\n", "server CAPS violates v0 (version=1)"},
      {"caps_flags = 0x2e\n", "server CAPS violates v0 (version=0)"},
      {"users = [\"ffffffffffffffffffffffffffffffff\"]\n", "connection closed before CAPS"},
  };
  for (const auto& c : cases) {
    std::string toml = server_toml(GetParam(), "");
    // A later `users` would repeat the key; put the case's keys first instead.
    if (std::string(c.config).starts_with("users")) toml = toml.substr(toml.find('\n', toml.find("users")) + 1);
    // A [faults] table must follow the common keys, or those keys would become part of it.
    // Top-level keys go in front.
    ServerProcess server(std::string(c.config).starts_with("[") ? toml + c.config : c.config + toml);
    ASSERT_TRUE(server.running()) << c.config << server.stderr_text();
    // The port is known only after the server has started, so the placeholder is filled in here; 6
    // is the length of "{port}".
    std::string expected = c.expected;
    if (auto at = expected.find("{port}"); at != std::string::npos)
      expected.replace(at, 6, std::to_string(server.port()));
    asio::io_context ctx;
    auto result = run_all(ctx, establish(server.port(), upstream_for(GetParam()), short_bounds()));
    EXPECT_EQ(error_of(result), expected) << c.config;
  }
}

TEST_P(EstablishTest, faults_that_leave_the_connection_usable) {
  const char* configs[] = {"[faults]\npad_records = true\n", "[faults]\nsend_session_ticket = true\n"};
  for (const char* config : configs) {
    ServerProcess server(server_toml(GetParam(), config));
    ASSERT_TRUE(server.running()) << server.stderr_text();
    asio::io_context ctx;
    asio::ip::tcp::acceptor echo(ctx, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(ctx, echo_once(echo), asio::detached);
    auto text = run_all(ctx, [&]() -> asio::awaitable<std::string> {
      auto tunnel = co_await establish(server.port(), upstream_for(GetParam()), default_settings);
      if (!tunnel) co_return tunnel.error().to_string();
      auto stream = co_await tunnel->mux.open(connect_request(echo.local_endpoint().port()));
      if (!stream) co_return stream.error().to_string();
      // This is more than one TLS record can hold (16,384 bytes) and more than the echo's
      // 4,096-byte buffer, so padding or a session ticket must not disturb data spread over many
      // reads.
      const std::string data(100'000, 'x');
      (void)co_await stream->write(as_bytes(data));
      (void)co_await stream->shutdown();
      auto echoed = co_await read_all(*stream);
      tunnel->mux.close();
      // A mismatch reports the size alone, which keeps 100,000 characters out of the failure
      // message.
      co_return echoed == data ? "ok" : "mismatch: " + std::to_string(echoed.size());
    }());
    EXPECT_EQ(text, "ok") << config;
  }
}

TEST_P(EstablishTest, reset_every_open_and_refused_targets_answer_with_reset) {
  // With the fault the server resets the stream whatever the target is. With the empty
  // configuration the reset has to come from a failed connection to the target, and the client
  // must see the same result for both.
  for (const char* config : {"[faults]\nreset_every_open = true\n", ""}) {
    ServerProcess server(server_toml(GetParam(), config));
    ASSERT_TRUE(server.running()) << server.stderr_text();
    asio::io_context ctx;
    auto text = run_all(ctx, [&]() -> asio::awaitable<std::string> {
      auto tunnel = co_await establish(server.port(), upstream_for(GetParam()), default_settings);
      if (!tunnel) co_return tunnel.error().to_string();
      // Port 1 on loopback: nothing listens, so the server's connect fails.
      auto request = *config ? connect_request(tls_test::free_loopback_port()) : connect_request(1);
      auto stream = co_await tunnel->mux.open(request);
      if (!stream) co_return stream.error().to_string();
      auto got = co_await read_all(*stream);
      tunnel->mux.close();
      co_return got;
    }());
    EXPECT_EQ(text, "<reset>") << config;
  }
}

TEST_P(EstablishTest, targets_outside_loopback_are_refused_when_restricted) {
  // The common configuration already sets allow_targets to "loopback", so no extra keys are needed
  // for the refusal.
  ServerProcess server(server_toml(GetParam(), ""));
  ASSERT_TRUE(server.running()) << server.stderr_text();
  asio::io_context ctx;
  auto text = run_all(ctx, [&]() -> asio::awaitable<std::string> {
    auto tunnel = co_await establish(server.port(), upstream_for(GetParam()), default_settings);
    if (!tunnel) co_return tunnel.error().to_string();
    // 192.0.2.1 (a documentation address) is never contacted: the policy refuses it first.
    auto stream = co_await tunnel->mux.open(
        *frame::encode_open_request(frame::Command::Connect, TargetAddress{Ipv4{{192, 0, 2, 1}}}, 80, 0, {}));
    if (!stream) co_return stream.error().to_string();
    auto got = co_await read_all(*stream);
    tunnel->mux.close();
    co_return got;
  }());
  EXPECT_EQ(text, "<reset>");
}

INSTANTIATE_TEST_SUITE_P(modes, EstablishTest, ::testing::Values(Mode::Standard, Mode::Reality),
                         [](const auto& param) { return param.param == Mode::Standard ? "standard" : "reality"; });

TEST(establish, client_side_failures_have_their_texts) {
  ServerProcess server(server_toml(Mode::Reality, ""));
  ASSERT_TRUE(server.running()) << server.stderr_text();
  auto bad_uuid = upstream_for(Mode::Reality);
  // One character short of the 32 hex digits a UUID needs.
  bad_uuid.uuid = std::string(31, 'a');
  auto wrong_key = upstream_for(Mode::Reality);
  // A valid key from another pair: the server is reachable and answers, but the client cannot
  // verify its signal with this key.
  wrong_key.reality_public_key = crypto::x25519_generate().public_key;
  const std::pair<UpstreamSettings, std::string> cases[] = {
      {bad_uuid, "invalid UUID: expected 32 hex chars (with or without hyphens)"},
      {wrong_key, "TLS: REALITY signal HMAC verification failed"},
  };
  for (const auto& [upstream, expected] : cases) {
    asio::io_context ctx;
    EXPECT_EQ(error_of(run_all(ctx, establish(server.port(), upstream, short_bounds()))), expected);
  }
}

// first_answer_is_a_retry sends a ClientHello and tells whether the server
// answered it with a HelloRetryRequest.
bool first_answer_is_a_retry(std::uint16_t port) {
  asio::io_context ctx;
  asio::ip::tcp::socket socket(ctx);
  asio::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  tls::ClientHandshake client(upstream_for(Mode::Reality).handshake(), std::time(nullptr));
  asio::write(socket, asio::buffer(client.start()), ec);
  std::array<std::uint8_t, tls::record_header_len> header{};
  asio::read(socket, asio::buffer(header), ec);
  // Bytes 3 and 4 of a TLS record header hold the body length, after one byte of type and two of
  // version.
  Bytes body(load_be16(header, 3));
  asio::read(socket, asio::buffer(body), ec);
  auto hello = tls::parse_server_hello(body);
  // A failed read or an answer that does not parse also gives false, the same result as an
  // ordinary ServerHello.
  return !ec && hello && hello->retry_request;
}

TEST(establish, genuine_server_binds_its_key_share_also_after_a_hello_retry) {
  for (const char* config : {"", "[faults]\nhello_retry = true\n"}) {
    ServerProcess server(server_toml(Mode::Reality, config));
    ASSERT_TRUE(server.running()) << config << server.stderr_text();
    // Confirms on a separate connection that the fault really causes a retry. Otherwise the second
    // pass could succeed without a retry having taken place.
    EXPECT_EQ(first_answer_is_a_retry(server.port()), *config != '\0') << config;
    asio::io_context ctx;
    // attempt is enough here, because the binding is already known on the TLS connection and no
    // capabilities are needed.
    auto tls = run_all(
        ctx, attempt({asio::ip::address_v4::loopback(), server.port()}, upstream_for(Mode::Reality), short_bounds()));
    ASSERT_TRUE(tls) << config << tls.error().to_string();
    EXPECT_TRUE((*tls)->key_share_bound()) << config;
  }
}

TEST(establish, relay_with_its_own_key_share_is_refused_when_the_binding_is_required) {
  ServerProcess server(server_toml(Mode::Reality, ""));
  ASSERT_TRUE(server.running()) << server.stderr_text();
  for (bool require : {false, true}) {
    SCOPED_TRACE(require ? "binding required" : "binding not required");
    asio::io_context ctx;
    asio::ip::tcp::acceptor relay_port(ctx, {asio::ip::address_v4::loopback(), 0});
    // Filled in by the spawned coroutine when the relay finishes. It stays empty if the relay is
    // still running when run_all returns, which the check after the attempt would report.
    std::optional<transport_test::RelayOutcome> relayed;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> { relayed = co_await transport_test::relay_once(relay_port, server.port()); },
        asio::detached);
    auto upstream = upstream_for(Mode::Reality);
    upstream.reality_require_binding = require;
    auto tls = run_all(
        ctx, attempt({asio::ip::address_v4::loopback(), relay_port.local_endpoint().port()}, upstream, short_bounds()));
    ASSERT_TRUE(relayed);
    // Expected in both passes: the relay completes its handshake even when the client then refuses
    // it, so the refusal comes from the binding and not from a broken connection.
    EXPECT_TRUE(relayed->handshake_done) << relayed->error;
    if (!require) {
      // What the binding prevents: the signal checks out and the relay reads the identity.
      ASSERT_TRUE(tls) << tls.error().to_string();
      EXPECT_FALSE((*tls)->key_share_bound());
      EXPECT_EQ(relayed->identity, crypto::parse_uuid(user).value()) << relayed->error;
    } else {
      EXPECT_EQ(tls ? "(accepted)" : tls.error().to_string(),
                "TLS: REALITY signal does not bind the server's key share");
      // The refusal must come before the client sends its authentication record, so the relay has
      // no identity to read. In the other pass attempt alone was enough to reveal it.
      EXPECT_FALSE(relayed->identity);
    }
  }
}

}  // namespace
