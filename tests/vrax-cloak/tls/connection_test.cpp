/*
 * Runs the TLS client over real loopback sockets against three kinds of peer: the openssl server,
 * a scripted thread that can send broken bytes, and this project's own server side. Most tests
 * connect through connect_to, drive each coroutine to its end with run, and then compare data or
 * the exact error text. Scripted peers use blocking calls in their own thread, and most of them
 * hold the socket open with a last read until the client closes. The final test checks only the
 * TCP connect step and its binding to a device.
 */
#include "vrax-cloak/tls/connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <functional>
#include <thread>

#include "handshake_harness.hpp"
#include "openssl_peer.hpp"
#include "support/run_coroutine.hpp"
#include "vrax-cloak/tls/server_handshake.hpp"

namespace {

using namespace vrax;
using namespace vrax::tls;
using asio::ip::tcp;
using tls_test::OpensslServer;
using tls_test::test_pki;

using support::run;

using ConnectionResult = std::expected<std::unique_ptr<TlsConnection>, std::string>;

// Turns both kinds of failure, the TCP connect and the handshake, into plain text, so tests can
// compare one string whichever step failed.
asio::awaitable<ConnectionResult> connect_to(std::uint16_t port, HandshakeSettings settings) {
  auto socket = co_await connect_tcp(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  if (!socket) co_return std::unexpected(socket.error().to_string());
  auto conn = co_await handshake(std::move(*socket), std::move(settings));
  if (!conn) co_return std::unexpected(conn.error().to_string());
  co_return std::move(*conn);
}

// The text is taken by value so it lives in the coroutine frame while write_all uses a view of it.
// The connection is only referenced and must outlive the call. in_len has to be the exact reply
// length, as read_exact waits until that many bytes have come.
asio::awaitable<std::expected<std::string, std::string>> exchange(TlsConnection& c, std::string out,
                                                                  std::size_t in_len) {
  if (auto ok = co_await c.write_all(as_bytes(out)); !ok) co_return std::unexpected(ok.error().to_string());
  std::string in(in_len, '\0');
  auto ok = co_await c.read_exact(std::span(reinterpret_cast<std::uint8_t*>(in.data()), in.size()));
  if (!ok) co_return std::unexpected(ok.error().to_string());
  co_return in;
}

// Expects a line ending in a newline: the last character is dropped, the rest reversed and a
// newline put back, so "hello\n" gives "olleh\n".
std::string reversed_line(std::string line) {
  std::string body = line.substr(0, line.size() - 1);
  return std::string(body.rbegin(), body.rend()) + "\n";
}

// The last setting stays empty here; the tests that use a Reality server fill it with the server's
// public key.
HandshakeSettings settings_for(std::string name, CertCheck check, Bytes der = {}) {
  return {std::move(name), {check, std::move(der)}, std::nullopt};
}

Bytes file_bytes(const std::string& path) {
  const std::string s = tls_test::read_file(path);
  return Bytes(s.begin(), s.end());
}

// SSL_CERT_FILE points the system store at our test CA. The store is read at
// its first use in a process and kept, so every test here that checks
// against the system roots sets it.
struct TestCaAsSystemRoots {
  // Has to be constructed before the handshake that checks the certificate. The final 1 replaces a
  // value already set in the environment.
  TestCaAsSystemRoots() { ::setenv("SSL_CERT_FILE", test_pki().ca_pem.c_str(), 1); }
  ~TestCaAsSystemRoots() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST(OpensslPeer, EachSuiteWithTheTestCaAsSystemRoots) {
  TestCaAsSystemRoots roots;
  for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    // The server also sends session tickets after the handshake; they must not disturb the data.
    OpensslServer server(
        {"-cert", test_pki().ec_cert, "-key", test_pki().ec_key, "-ciphersuites", suite, "-rev", "-num_tickets", "3"});
    ASSERT_TRUE(server.running());
    asio::io_context io;
    auto conn = run(io, connect_to(server.port(), settings_for("localhost", CertCheck::SystemRoots)));
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ((*conn)->suite().name(), suite);
    EXPECT_EQ((*conn)->certificate(), CertificateResult::Verified);
    // The letters repeat every 26 places, so the order of the reply can be checked. Index 4999
    // holds 'h' (4999 % 26 = 7), which makes 'h' the first letter of the reversed line.
    std::string line(5000, 'x');
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
    line += "\n";
    auto echoed = run(io, exchange(**conn, line, line.size()));
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, reversed_line(line));
    // The exporter is stable per connection and sized as asked.
    const auto ekm = (*conn)->export_keying_material("EXPORTER-vrax-identity-mask-1", as_bytes("vrax-v0"), 32);
    EXPECT_EQ(ekm.size(), 32u);
    EXPECT_EQ(ekm, (*conn)->export_keying_material("EXPORTER-vrax-identity-mask-1", as_bytes("vrax-v0"), 32));
  }
}

// The system roots are not set up here: the handshake must verify from the given certificate
// alone.
TEST(OpensslPeer, RsaLeafAsTheOnlyTrustedCertificate) {
  OpensslServer server({"-cert", test_pki().rsa_cert, "-key", test_pki().rsa_key, "-rev"});
  ASSERT_TRUE(server.running());
  asio::io_context io;
  const std::string der_path = test_pki().dir + "/rsa.der";
  // The client takes the trusted certificate as DER bytes, so the file the server uses is
  // converted first.
  std::system(("openssl x509 -in " + test_pki().rsa_cert + " -outform DER -out " + der_path).c_str());
  auto conn = run(
      io, connect_to(server.port(), settings_for("127.0.0.1", CertCheck::TrustedCertificate, file_bytes(der_path))));
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ((*conn)->certificate(), CertificateResult::Verified);
  auto echoed = run(io, exchange(**conn, "hello\n", 6));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, "olleh\n");
}

TEST(OpensslPeer, CertificateFailures) {
  TestCaAsSystemRoots roots;
  // The certificate and key go to the server, the next three fields to the client. In the first
  // two cases only the requested name is wrong. In the last one the client trusts a different leaf
  // from the one presented, which must not count as a match.
  struct {
    const char* name;
    std::string cert, key, server_name;
    CertCheck check;
    Bytes trusted;
    const char* text;
  } cases[] = {
      {"name mismatch",
       test_pki().ec_cert,
       test_pki().ec_key,
       "other.example",
       CertCheck::SystemRoots,
       {},
       "certificate verification failed: hostname mismatch"},
      {"IP mismatch",
       test_pki().ec_cert,
       test_pki().ec_key,
       "127.0.0.2",
       CertCheck::SystemRoots,
       {},
       "certificate verification failed: IP address mismatch"},
      {"expired",
       test_pki().expired_cert,
       test_pki().expired_key,
       "localhost",
       CertCheck::SystemRoots,
       {},
       "certificate verification failed: certificate has expired"},
      {"self-signed",
       test_pki().self_cert,
       test_pki().self_key,
       "localhost",
       CertCheck::SystemRoots,
       {},
       "certificate verification failed: self-signed certificate"},
      {"other leaf trusted", test_pki().self_cert, test_pki().self_key, "localhost", CertCheck::TrustedCertificate,
       file_bytes(test_pki().ec_der), "certificate verification failed: self-signed certificate"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is fixed when the server starts, so each case needs a server of its own.
    OpensslServer server({"-cert", c.cert, "-key", c.key, "-rev"});
    ASSERT_TRUE(server.running());
    asio::io_context io;
    auto conn = run(io, connect_to(server.port(), settings_for(c.server_name, c.check, c.trusted)));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), c.text);
  }
}

// Neither the issuer nor the name would pass a check. The result must be NotChecked, so that a
// caller can tell this connection from a verified one.
TEST(OpensslPeer, SelfSignedIsAcceptedOnlyWithoutChecking) {
  OpensslServer server({"-cert", test_pki().self_cert, "-key", test_pki().self_key, "-rev"});
  ASSERT_TRUE(server.running());
  asio::io_context io;
  auto conn = run(io, connect_to(server.port(), settings_for("anything.example", CertCheck::None)));
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ((*conn)->certificate(), CertificateResult::NotChecked);
  auto echoed = run(io, exchange(**conn, "abc\n", 4));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, "cba\n");
}

TEST(OpensslPeer, ServerKeyUpdateKeepsTheConnection) {
  // Without -rev the server prints what it receives and sends what it is given as input, so both
  // directions can be driven separately. It also takes the single-letter commands used below.
  OpensslServer server({"-cert", test_pki().ec_cert, "-key", test_pki().ec_key});
  ASSERT_TRUE(server.running());
  asio::io_context io;
  auto conn = run(io, connect_to(server.port(), settings_for("localhost", CertCheck::None)));
  ASSERT_TRUE(conn) << conn.error();
  // The text is a by-value parameter, so it stays alive in the coroutine while the write is
  // pending.
  auto write = [&](std::string text) -> asio::awaitable<bool> {
    co_return bool(co_await (*conn)->write_all(as_bytes(text)));
  };
  ASSERT_TRUE(run(io, write("ping\n")));
  // Seeing the text in the output shows that the server has finished the handshake and is handling
  // data before it gets a command.
  ASSERT_TRUE(server.wait_for_output("ping"));

  for (const char* command : {"k", "K"}) {  // without and with a request for ours
    SCOPED_TRACE(command);
    server.send_line(command);
    // s_server takes one command per read of its input and reports it only
    // through buffered output: a pause keeps the next line a separate read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.send_line("after");
    std::string got(6, '\0');
    // The captures live in the lambda object and not in the coroutine, so the lambda is named and
    // stays in scope until run returns.
    auto read = [&]() -> asio::awaitable<std::expected<void, IoError>> {
      co_return co_await (*conn)->read_exact(std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
    };
    // This one read has to get past the KeyUpdate record and then decrypt "after" with the new
    // keys.
    auto ok = run(io, read());
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(got, "after\n");
  }
  // After "K" our next write carries our KeyUpdate first; the server must still read it.
  ASSERT_TRUE(run(io, write("pong\n")));
  EXPECT_TRUE(server.wait_for_output("pong"));
}

// A scripted peer on a loopback port: runs `script` on the accepted socket in a thread.
class ScriptedPeer {
 public:
  // The acceptor is listening before the thread starts, so port() can be used at once and a client
  // may connect before the thread reaches accept.
  explicit ScriptedPeer(std::function<void(tcp::socket&)> script)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, script = std::move(script)] {
      tcp::socket s(io_);
      asio::error_code ec;
      acceptor_.accept(s, ec);
      if (!ec) script(s);
    });
  }
  // Waits for the script to return. Since accept blocks until a client arrives, each peer needs
  // one connection, and the script must not wait for something the test does only after this
  // point.
  ~ScriptedPeer() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // This context is not run; it only backs sockets used with blocking calls. It is declared first
  // because the acceptor is built from it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// read_record reads one whole record from the client.
tls_test::RecordView read_record(tcp::socket& s) {
  tls_test::RecordView r{};
  r.header.resize(5);
  asio::error_code ec;
  asio::read(s, asio::buffer(r.header), ec);
  // A failed header read returns early with no body, so callers that only wait for the client to
  // close can ignore the result.
  if (ec) return r;
  r.type = r.header[0];
  // The length is big-endian in header bytes 3 and 4: 16 03 03 00 10 announces 16 bytes.
  r.body.resize(load_be16(r.header, 3));
  asio::read(s, asio::buffer(r.body), ec);
  return r;
}

// serve_handshake runs our server engine on the socket; false if it fails.
bool serve_handshake(tcp::socket& s, ServerHandshake& server) {
  asio::error_code ec;
  while (true) {
    auto hello = read_record(s);
    auto reply = server.on_client_hello(hello.body);
    if (!reply) return false;
    asio::write(s, asio::buffer(*reply), ec);
    auto next = read_record(s);
    // After the server's reply the client's handshake messages are encrypted and travel as
    // application data. A record with the plain handshake type can therefore only be another
    // hello, sent when the first reply asked for a retry.
    if (next.type == content_handshake) {  // a second ClientHello
      reply = server.on_client_hello(next.body);
      if (!reply) return false;
      asio::write(s, asio::buffer(*reply), ec);
      next = read_record(s);
    }
    return server.on_client_record(next.header, next.body).has_value() && server.done();
  }
}

TEST(ScriptedPeer, HandshakeEndsEarly) {
  // An end before any byte is "early eof", while an end inside a header or a body is a truncated
  // record. The third case announces 16 bytes and sends one. In the alert, the body 02 28 is level
  // 2 and description 40, hence "2/40".
  struct {
    const char* name;
    Bytes sent;
    const char* text;
  } cases[] = {
      {"closed at once", {}, "fennow TLS I/O: early eof"},
      {"closed inside a header", {0x16, 0x03}, "fennow TLS I/O: TLS record truncated"},
      {"closed inside a record", {0x16, 0x03, 0x03, 0x00, 0x10, 0x02}, "fennow TLS I/O: TLS record truncated"},
      {"handshake failure alert", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}, "TLS alert 2/40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](tcp::socket& s) {
      // Takes the ClientHello off the socket first: closing with unread data can make TCP send a
      // reset, and the client would then see another error than the end of stream.
      read_record(s);
      asio::error_code ec;
      asio::write(s, asio::buffer(c.sent), ec);
      // Ends only the sending side. The client sees the end of the stream while the socket stays
      // open for the read below, which waits for the client to close.
      s.shutdown(tcp::socket::shutdown_send, ec);
      read_record(s);
    });
    // Everything from here on is declared after the peer and so destroyed before it. The client
    // socket is closed by the time the peer's destructor joins its thread, even if an assertion
    // leaves the loop early.
    asio::io_context io;
    auto conn = run(io, connect_to(peer.port(), settings_for("localhost", CertCheck::None)));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), c.text);
  }
}

TEST(ScriptedPeer, ApplicationPhaseFailures) {
  // These bytes are sent in the clear after a complete handshake. The oversized record needs only
  // its header, 0x4101 = 16641. The garbage record has 17 bytes, enough for a tag and a type byte,
  // so it fails on authentication and not on length. The last case announces 32 bytes and sends
  // two.
  struct {
    const char* name;
    Bytes sent;
    const char* text;
  } cases[] = {
      {"record over 16640", {0x17, 0x03, 0x03, 0x41, 0x01}, "TLS record too large"},
      {"alert", {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x00}, "TLS Alert received"},
      {"plaintext handshake",
       {0x16, 0x03, 0x03, 0x00, 0x01, 0x00},
       "unexpected TLS content type 22 in application phase"},
      {"garbage record",
       {0x17, 0x03, 0x03, 0x00, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
       "AEAD decrypt failed"},
      {"end at a record boundary", {}, "early eof"},
      {"end inside a record", {0x17, 0x03, 0x03, 0x00, 0x20, 1, 2}, "TLS record truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](tcp::socket& s) {
      ServerHandshake server({});
      if (!serve_handshake(s, server)) return;
      asio::error_code ec;
      asio::write(s, asio::buffer(c.sent), ec);
      s.shutdown(tcp::socket::shutdown_send, ec);
      read_record(s);
    });
    asio::io_context io;
    auto conn = run(io, connect_to(peer.port(), settings_for("localhost", CertCheck::None)));
    ASSERT_TRUE(conn) << conn.error();
    std::array<std::uint8_t, 4> buf{};
    // No valid data ever arrives, so the read can only end with the error under test.
    auto read = [&]() -> asio::awaitable<std::expected<void, IoError>> { co_return co_await (*conn)->read_exact(buf); };
    auto r = run(io, read());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
    (*conn)->close();
  }
}

TEST(ScriptedPeer, RealityServerBothWays) {
  const auto static_key = crypto::x25519_generate();
  std::string received;
  // Held in an optional so the test can end the peer, and with it the thread, before the test
  // does.
  std::optional<ScriptedPeer> peer;
  peer.emplace([&](tcp::socket& s) {
    ServerOptions opts;
    opts.reality_private_key = static_key.private_key;
    opts.suite = suite_chacha20_poly1305_sha256;
    ServerHandshake server(opts);
    if (!serve_handshake(s, server)) return;
    // Each direction has its own secret: the server opens records with the client's and seals with
    // its own.
    AppRecordReader reader(server.suite(), server.secrets().client_application_traffic);
    AppRecordWriter writer(server.suite(), server.secrets().server_application_traffic);
    auto rec = read_record(s);
    if (!reader.on_header(rec.header)) return;
    auto got = reader.on_body(rec.body);
    if (!got) return;
    received.assign(got->data.begin(), got->data.end());
    Bytes out;
    writer.seal(out, as_bytes("welcome"));
    asio::error_code ec;
    asio::write(s, asio::buffer(out), ec);
  });
  asio::io_context io;
  // The certificate is not checked here. The client holds the public half of the server's key, and
  // the signal result below shows that the server proved the private half.
  HandshakeSettings settings{"masquerade.example", {CertCheck::None, {}}, static_key.public_key};
  auto conn = run(io, connect_to(peer->port(), settings));
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ((*conn)->signal(), SignalResult::Valid);
  // Sends five bytes but reads seven, the length of "welcome".
  auto echoed = run(io, exchange(**conn, "hello", 7));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, "welcome");
  (*conn)->close();
  // Joins the peer's thread, so its write to received is finished before the comparison reads it.
  peer.reset();
  EXPECT_EQ(received, "hello");
}

// Records reach the reader in whatever pieces TCP delivers: many full records
// in one burst (more than fit its receive buffer at once) and a record split
// into tiny pieces must both come out whole and in order.
TEST(ScriptedPeer, RecordsInAnyChunking) {
  Bytes expected;
  std::vector<Bytes> plaintexts;
  // No piece is larger than 16384, so each seal call below makes exactly one record.
  for (std::size_t size : {16384, 16384, 1, 16384, 16384, 16384, 300, 16384, 5000, 16384}) {
    Bytes p(size);
    // The value is the piece's start offset plus seven times the index, cut to a byte. The fourth
    // piece starts at 32769, so its first byte is 1. The total grows only after the loop, which
    // keeps the offset fixed within a piece.
    for (auto& b : p) b = static_cast<std::uint8_t>(expected.size() + (&b - p.data()) * 7);
    expected.insert(expected.end(), p.begin(), p.end());
    plaintexts.push_back(std::move(p));
  }
  const auto dribbled_text = as_bytes("dribbled record");
  const Bytes dribbled(dribbled_text.begin(), dribbled_text.end());
  expected.insert(expected.end(), dribbled.begin(), dribbled.end());
  ScriptedPeer peer([&](tcp::socket& s) {
    ServerHandshake server({});
    if (!serve_handshake(s, server)) return;
    AppRecordWriter writer(server.suite(), server.secrets().server_application_traffic);
    Bytes burst;
    for (const auto& p : plaintexts) writer.seal(burst, p);
    asio::error_code ec;
    asio::write(s, asio::buffer(burst), ec);
    Bytes last;
    writer.seal(last, dribbled);
    // The record has 37 bytes: a five-byte header, 15 of text, the type byte and the tag. That
    // gives 13 writes, the last of one byte, and splits even the header.
    for (std::size_t i = 0; i < last.size(); i += 3) {
      asio::write(s, asio::buffer(last.data() + i, std::min<std::size_t>(3, last.size() - i)), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    read_record(s);
  });
  asio::io_context io;
  auto conn = run(io, connect_to(peer.port(), settings_for("localhost", CertCheck::None)));
  ASSERT_TRUE(conn) << conn.error();
  Bytes got(expected.size());
  // A single read spans all eleven records, so the joins between them are checked as well.
  auto read = [&]() -> asio::awaitable<std::expected<void, IoError>> { co_return co_await (*conn)->read_exact(got); };
  auto ok = run(io, read());
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(got == expected);
  (*conn)->close();
}

TEST(OurServer, BothEndsOverLoopback) {
  const auto static_key = crypto::x25519_generate();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ServerOptions opts;
  opts.suite = suite_aes256_gcm_sha384;
  opts.reality_private_key = static_key.private_key;
  opts.hello_retry = true;
  // The text marks that the server has not finished. The client's handshake can end first, so the
  // loop further down keeps running the context until this value is replaced by a connection or a
  // real error.
  std::expected<std::unique_ptr<TlsConnection>, std::string> served = std::unexpected("not run");
  auto serve = [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) served = co_await accept_handshake(std::move(socket), opts);
  };
  // Only queued here; it makes progress when run drives the same context for the client. Both ends
  // share one thread, so neither may block.
  asio::co_spawn(io, serve(), asio::detached);
  HandshakeSettings settings{"masquerade.example", {CertCheck::None, {}}, static_key.public_key};
  auto client = run(io, connect_to(acceptor.local_endpoint().port(), settings));
  ASSERT_TRUE(client) << client.error();
  while (!served && served.error() == "not run") io.run_one();
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ((*client)->signal(), SignalResult::Valid);
  // Both ends derive the same identity mask.
  EXPECT_EQ((*client)->export_keying_material("EXPORTER-vrax-identity-mask-1", as_bytes("vrax-v0"), 32),
            (*served)->export_keying_material("EXPORTER-vrax-identity-mask-1", as_bytes("vrax-v0"), 32));

  // A large write crosses several records both ways.
  Bytes big(70000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  // Writing finishes before reading starts, so the kernel's socket buffers have to hold whatever
  // the other end has not read. 70000 bytes make five records, about 110 bytes more on the wire; a
  // much larger size could leave the write waiting for good.
  auto pass = [&](TlsConnection& from, TlsConnection& to) -> asio::awaitable<bool> {
    if (!co_await from.write_all(big)) co_return false;
    Bytes got(big.size());
    if (!co_await to.read_exact(got)) co_return false;
    co_return got == big;
  };
  EXPECT_TRUE(run(io, pass(**client, **served)));
  EXPECT_TRUE(run(io, pass(**served, **client)));
}

// In TUN mode the tunnel's sockets are bound to the physical interface; the
// binding has to be on the socket before it connects.
TEST(ConnectTcp, BindsTheSocketToTheGivenDevice) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Nothing accepts these connections: being in the listen backlog is enough for connect to
  // succeed.
  const tcp::endpoint target(asio::ip::address_v4::loopback(), listener.local_endpoint().port());

  auto bound = run(io, connect_tcp(target, "lo"));
  // Binding to a device may need a privilege that the test process lacks, which says nothing about
  // the code under test.
  if (!bound && bound.error().code == std::errc::operation_not_permitted)
    GTEST_SKIP() << "binding to a device is not permitted here";
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  std::array<char, 32> device{};
  socklen_t len = device.size();
  ASSERT_EQ(::getsockopt(bound->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.data(), &len), 0);
  EXPECT_EQ(std::string(device.data()), "lo");

  auto plain = run(io, connect_tcp(target));
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  // getsockopt overwrote the length with that of the first name, so the full buffer size is set
  // again. An unbound socket reports length 0, and the buffer may still hold "lo", so only the
  // length is checked.
  len = device.size();
  ASSERT_EQ(::getsockopt(plain->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.data(), &len), 0);
  EXPECT_EQ(len, 0u);

  // A device that does not exist fails the connect instead of leaving unbound.
  EXPECT_FALSE(run(io, connect_tcp(target, "vrax-nodev0")).has_value());
}

}  // namespace
