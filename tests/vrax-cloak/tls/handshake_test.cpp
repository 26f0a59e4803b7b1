/*
 * Tests the client handshake without REALITY, mostly by running it against the in-memory server.
 * ServerOptions make the server misbehave before encryption, while a rewrite hook damages records
 * after it, so the two kinds of fault reach different checks in the client. Failures are compared
 * by their full error text, which pins both the check that fired and its wording.
 */
#include <gtest/gtest.h>

#include "handshake_harness.hpp"
#include "support/hex.hpp"
#include "vrax-cloak/tls/client_handshake.hpp"
#include "vrax-cloak/tls/client_hello.hpp"
#include "vrax-cloak/tls/client_hello_parser.hpp"
#include "vrax-cloak/tls/server_handshake.hpp"

namespace {

using namespace vrax;
using namespace vrax::tls;
using tls_test::run_handshake;

HandshakeSettings standard_settings() { return {"vpn.example", {CertCheck::None, {}}, std::nullopt}; }

// Success gives an empty string, so comparing with an expected error also fails when the handshake
// wrongly succeeds.
std::string error_text(const tls_test::Outcome& o) { return o.client ? "" : o.client.error().to_string(); }

TEST(Handshake, CompletesWithEachSuite) {
  for (std::uint16_t suite : {suite_aes128_gcm_sha256, suite_aes256_gcm_sha384, suite_chacha20_poly1305_sha256}) {
    SCOPED_TRACE(suite);
    ServerOptions opts;
    opts.suite = suite;
    auto o = run_handshake(opts, standard_settings());
    ASSERT_TRUE(o.client) << error_text(o);
    EXPECT_TRUE(o.server_done);
    EXPECT_EQ(o.result->suite.id, suite);
    // Secrets are as long as the suite's hash: 48 bytes for SHA-384 and 32 for SHA-256.
    const std::size_t hash_len = suite == suite_aes256_gcm_sha384 ? 48 : 32;
    EXPECT_EQ(o.result->client_application_secret.size(), hash_len);
    EXPECT_EQ(o.result->exporter_master_secret.size(), hash_len);
    EXPECT_EQ(o.result->certificate, CertificateResult::NotChecked);
    EXPECT_EQ(o.result->signal, SignalResult::NotUsed);
    EXPECT_EQ(o.client_hellos, 1);
  }
}

TEST(Handshake, StandardModeSendsARandomSessionId) {
  auto o = run_handshake({}, standard_settings());
  ASSERT_TRUE(o.client);
  auto ch = parse_client_hello(o.client_hello_messages[0]);
  ASSERT_TRUE(ch);
  EXPECT_NE(Bytes(ch->session_id.begin(), ch->session_id.end()), Bytes(32, 0));
  EXPECT_EQ(ch->server_name, "vpn.example");
}

TEST(Handshake, HelloRetryRequestWithCookie) {
  ServerOptions opts;
  opts.suite = suite_aes256_gcm_sha384;
  opts.hello_retry = true;
  opts.hello_retry_cookie = support::hex("c0ffee");
  auto o = run_handshake(opts, standard_settings());
  ASSERT_TRUE(o.client) << error_text(o);
  EXPECT_TRUE(o.server_done);
  ASSERT_EQ(o.client_hellos, 2);
  auto first = parse_client_hello(o.client_hello_messages[0]);
  auto second = parse_client_hello(o.client_hello_messages[1]);
  ASSERT_TRUE(first && second);
  // The second ClientHello must repeat the random and session id of the first but carry a fresh
  // X25519 key. The cookie appears only in the second, because it comes from the retry request.
  EXPECT_TRUE(std::equal(first->random.begin(), first->random.end(), second->random.begin()));
  EXPECT_TRUE(std::equal(first->session_id.begin(), first->session_id.end(), second->session_id.begin()));
  EXPECT_FALSE(std::equal(first->x25519_key->begin(), first->x25519_key->end(), second->x25519_key->begin()));
  ASSERT_TRUE(second->cookie);
  EXPECT_EQ(support::to_hex(*second->cookie), "c0ffee");
  EXPECT_FALSE(first->cookie);
}

TEST(Handshake, SecondHelloRetryRequestIsRefused) {
  // The client is driven by hand here because the test needs the same retry request delivered
  // twice. The first one must yield a new ClientHello and the second an error.
  ClientHandshake client(standard_settings(), 0);
  client.start();
  Bytes hrr = tls_test::server_hello_message(tls_test::hello_retry_random(), Bytes(32, 0), 0x1301,
                                             {{0x002b, {0x03, 0x04}}, {0x0033, {0x00, 0x1d, 0x00, 0x00}}});
  const Bytes record = plaintext_record(content_handshake, hrr);
  auto second_hello = tls_test::feed_client(client, record);
  ASSERT_TRUE(second_hello) << second_hello.error().to_string();
  EXPECT_FALSE(second_hello->empty());
  auto again = tls_test::feed_client(client, record);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "ServerHello parse: second HelloRetryRequest not allowed");
}

TEST(Handshake, BadServerFinished) {
  ServerOptions opts;
  opts.corrupt_finished = true;
  auto o = run_handshake(opts, standard_settings());
  EXPECT_EQ(error_text(o), "server Finished MAC invalid");
}

TEST(Handshake, MessageSpanningRecordsIsRefused) {
  ServerOptions opts;
  // A record holds at most 16384 bytes of plaintext, so a 20000-byte certificate cannot fit in
  // one. The client does not join a message across records and reports the first piece as an
  // overflow.
  opts.credentials = ServerCredentials{{Bytes(20000, 0x30)}, nullptr};
  auto o = run_handshake(opts, standard_settings());
  EXPECT_EQ(error_text(o), "ServerHello parse: HS message length overflows record payload");
}

TEST(Handshake, CertificateCheckNeedsACertificate) {
  auto settings = standard_settings();
  // The default server sends no Certificate message. That is accepted with CertCheck::None but
  // must be an error as soon as a check is asked for.
  settings.certificate.check = CertCheck::SystemRoots;
  auto o = run_handshake({}, settings);
  EXPECT_EQ(error_text(o), "certificate verification failed: missing Certificate message in TLS handshake");
}

TEST(Handshake, CertificateLayoutErrorsAreCertificateErrors) {
  auto settings = standard_settings();
  settings.certificate.check = CertCheck::SystemRoots;
  ServerOptions opts;
  // The Certificate message is sent here but lists nothing, so the error must differ from the one
  // for a missing message. It also carries the certificate prefix and not the parse prefix.
  opts.credentials = ServerCredentials{{}, nullptr};  // an empty list
  auto o = run_handshake(opts, settings);
  EXPECT_EQ(error_text(o), "certificate verification failed: server sent empty certificate chain");
}

// Record-level faults in the server's flight, made by rewriting its records.
TEST(Handshake, RecordFaults) {
  using Records = std::vector<tls_test::RecordView>;
  // The rewrites depend on the order of the server's records: index 0 is the ServerHello and index
  // 2 is the first encrypted record. If the server's flight changes its layout, these indexes must
  // follow.
  struct {
    const char* name;
    std::function<void(Records&)> rewrite;
    const char* text;
  } cases[] = {
      {"fatal alert instead of ServerHello",
       [](Records& r) {
         // Replaces the whole flight with one plaintext alert: type 21, version 0303, length 2,
         // then level 2 and description 40.
         r = {{21, support::hex("1503030002"), {2, 40}}};
       },
       "TLS alert 2/40"},
      {"short alert",
       [](Records& r) {
         // With one byte the alert has no description, and both numbers are reported as 255, even
         // though the level byte is there.
         r = {{21, support::hex("1503030001"), {2}}};
       },
       "TLS alert 255/255"},
      {"application data first", [](Records& r) { r[0].header[0] = 23; },
       "ServerHello parse: expected Handshake, got 23"},
      {"oversized record",
       [](Records& r) {
         // 0x4101 is 16641, one more than the 16384 + 256 bytes that TLS 1.3 allows in an
         // encrypted record.
         r = {{22, support::hex("1603034101"), Bytes(16641, 0)}};
       },
       "ServerHello parse: TLS record too large: 16641"},
      {"plaintext handshake after ServerHello", [](Records& r) { r[2].header[0] = 22; },
       "ServerHello parse: expected app_data for encrypted HS, got 22"},
      {"tampered flight", [](Records& r) { r[2].body[3] ^= 1; }, "AEAD decrypt failed"},
      {"alert after ServerHello",
       [](Records& r) {
         // A plaintext alert must be reported as an alert even where an encrypted record is due,
         // unlike the plaintext handshake record above.
         r[2] = {21, support::hex("1503030002"), {2, 80}};
       },
       "TLS alert 2/80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run_handshake({}, standard_settings(), c.rewrite);
    EXPECT_EQ(error_text(o), c.text);
  }
}

TEST(Handshake, ChangeCipherSpecRecordsAreSkipped) {
  auto o = run_handshake({}, standard_settings(), [](auto& r) {
    // The extra ChangeCipherSpec comes before the ServerHello, so the client must skip it while it
    // still waits for its first message.
    r.insert(r.begin(), {20, support::hex("1403030001"), {1}});
  });
  EXPECT_TRUE(o.client) << error_text(o);
}

TEST(Handshake, InnerContentFaults) {
  // Each type and content pair replaces what the server encrypts, so decryption succeeds and the
  // fault shows only inside. Type 0 after seven zeros leaves nothing once the zero padding is
  // stripped. Three bytes cannot hold the four-byte message header, and the last case announces 5
  // body bytes but has 1.
  struct {
    const char* name;
    std::uint8_t type;
    Bytes content;
    const char* text;
  } cases[] = {
      {"only zeros", 0, Bytes(7, 0), "ServerHello parse: empty inner plaintext"},
      {"application data", 23, {0x41}, "ServerHello parse: expected Handshake, got 23"},
      {"encrypted alert", 21, {2, 40}, "ServerHello parse: expected Handshake, got 21"},
      {"three header bytes",
       22,
       {0x08, 0x00, 0x00},
       "ServerHello parse: truncated HS message header in encrypted record"},
      {"message past the record",
       22,
       {0x08, 0x00, 0x00, 0x05, 0x00},
       "ServerHello parse: HS message length overflows record payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.flight_override = std::pair(c.type, c.content);
    auto o = run_handshake(opts, standard_settings());
    EXPECT_EQ(error_text(o), c.text);
  }
}

TEST(Handshake, FlightWithoutFinishedWaitsForMore) {
  ServerOptions opts;
  // This is one whole message: type 8, length 2 and two body bytes. The client finds no fault and
  // sends nothing, so the next round has no hello and the harness reports the stall. The parse
  // prefix comes from HandshakeError::parse, which the harness uses for its own text.
  opts.flight_override = std::pair(std::uint8_t{22}, Bytes{0x08, 0x00, 0x00, 0x02, 0x00, 0x00});
  auto o = run_handshake(opts, standard_settings());
  EXPECT_EQ(error_text(o), "ServerHello parse: harness: handshake did not finish");
}

}  // namespace
