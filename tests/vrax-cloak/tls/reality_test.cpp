/*
 * Tests the REALITY proof, in which the server shows that it holds a static key by placing a
 * signal in the ServerHello's session id. The first tests check the parts alone: the derived key,
 * the 16-byte tag, the 16-byte key share binding and the session id swap for the transcript. The
 * later ones run whole handshakes with a genuine server, a relay and servers that lack the proof.
 * In a 32-byte id the tag comes first and the binding second, and the tag covers the binding.
 */
#include "vrax-cloak/tls/reality.hpp"

#include <gtest/gtest.h>

#include "handshake_harness.hpp"
#include "support/hex.hpp"
#include "vrax-cloak/tls/client_hello_parser.hpp"
#include "vrax-cloak/tls/server_hello.hpp"
#include "vrax-crypto/hash.hpp"

namespace {

using namespace vrax;
using namespace vrax::tls;

// Holds one static key pair for both ends: client() hands out only the public half and
// server_opts() only the private half. Both ends must come from the same object for the signal to
// verify.
struct RealityKeys {
  crypto::X25519Keypair server = crypto::x25519_generate();

  HandshakeSettings client(CertCheck check = CertCheck::None, bool require_binding = false) const {
    return {"masquerade.example", {check, {}}, server.public_key, require_binding};
  }
  ServerOptions server_opts() const {
    ServerOptions o;
    o.reality_private_key = server.private_key;
    return o;
  }
};

std::string error_text(const tls_test::Outcome& o) { return o.client ? "" : o.client.error().to_string(); }

TEST(Reality, KeyIsHkdfOfTheExchangeSaltedWithTheClientRandom) {
  const auto client = crypto::x25519_generate();
  const auto server = crypto::x25519_generate();
  const Bytes random(32, 0x5a);
  const auto key = derive_signal_key(client.private_key, server.public_key, random);
  ASSERT_TRUE(key);
  // Written out as the two HMACs, independently of the HKDF helper.
  const auto shared = *crypto::x25519_shared(client.private_key, server.public_key);
  // This is the extract step, with the client random as salt. The expand step below is a single
  // HMAC over the label and the counter byte 1, which is enough because the key is one SHA-256
  // output long.
  const Bytes prk = crypto::hmac(crypto::HashAlg::Sha256, random, shared);
  Bytes info(signal_label.begin(), signal_label.end());
  info.push_back(1);
  EXPECT_EQ(Bytes(key->begin(), key->end()), crypto::hmac(crypto::HashAlg::Sha256, prk, info));
  // A changed label would give both ends the same wrong key and still let them agree, so its
  // length is pinned as well.
  EXPECT_EQ(signal_label.size(), 21u);
  // Both ends reach the same key.
  EXPECT_EQ(key, derive_signal_key(server.private_key, client.public_key, random));
}

TEST(Reality, SignalCheck) {
  SignalKey key{};
  key.fill(7);
  Bytes sid(32, 0);
  // Bytes 16 to 31 get distinct values that the tag must cover, and make_signal writes the tag
  // into bytes 0 to 15.
  for (std::size_t i = 16; i < 32; ++i) sid[i] = static_cast<std::uint8_t>(i);
  make_signal(key, sid);
  EXPECT_TRUE(check_signal(key, sid));

  // A flipped bit in the first half damages the tag, and one in the second half damages what it
  // covers. Both must give the same error.
  for (std::size_t i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    Bytes changed = sid;
    changed[i] ^= 0x80;
    auto r = check_signal(key, changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "REALITY signal HMAC verification failed");
  }
  // One byte less than a tag is reported as a missing signal and not as a wrong one.
  EXPECT_EQ(check_signal(key, Bytes(15, 0)).error().to_string(), "REALITY signal missing from session_id");
  EXPECT_FALSE(check_signal(key, Bytes(32, 0)));
  // A 16-byte id is all tag, and still checkable.
  Bytes short_sid(16, 0);
  make_signal(key, short_sid);
  EXPECT_TRUE(check_signal(key, short_sid));
}

TEST(Reality, NormalisationNeedsA32ByteSessionId) {
  const Bytes ours(32, 0);
  const Bytes sh = tls_test::server_hello_message(Bytes(32, 1), Bytes(32, 0xee), 0x1301, {{0x002b, {3, 4}}});
  auto n = normalise_server_hello(sh, ours);
  ASSERT_TRUE(n);
  // The session id starts at 39: 4 header bytes, 2 version bytes, 32 random bytes and 1 length
  // byte. It ends at 71, and everything after it must be unchanged.
  EXPECT_EQ(Bytes(n->begin() + 39, n->begin() + 71), ours);
  EXPECT_EQ(Bytes(n->begin() + 71, n->end()), Bytes(sh.begin() + 71, sh.end()));

  Bytes wrong_type = sh;
  wrong_type[0] = 1;
  const Bytes short_id = tls_test::server_hello_message(Bytes(32, 1), Bytes(31, 0xee), 0x1301, {{0x002b, {3, 4}}});
  Bytes tiny = tls_test::server_hello_message(Bytes(32, 1), Bytes(32, 0xee), 0x1301, {});
  // That one is 72 bytes long: 2 + 32 + 1 + 32 + 2 + 1 + 2 = 72 > 66, so it passes; cut it to 66.
  Bytes body_66(tiny.begin(), tiny.begin() + 70);
  // The header length is set to the new body size, 70 - 4 = 66, so the message is refused for
  // being short and not for a length that disagrees with its size.
  body_66[3] = 66;
  // The last two cases are a message one byte shorter than its header says and one that ends
  // inside its header.
  for (const Bytes& bad : {wrong_type, short_id, body_66, Bytes(sh.begin(), sh.end() - 1), Bytes{2, 0, 0}}) {
    auto r = normalise_server_hello(bad, ours);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "ServerHello parse: failed to normalize ServerHello session_id for transcript");
  }
}

TEST(Reality, BindingIsTheHashOfRandomAndKeyShare) {
  const Bytes random(32, 1), key_share(32, 2);
  const KeyShareBinding binding = key_share_binding(random, key_share);
  // SHA-256("vrax reality bind 1" ‖ 01×32 ‖ 02×32), first 16 bytes, computed elsewhere.
  EXPECT_EQ(support::to_hex(binding), "eddaa57c99ff355b1d0d6725c58f1fd8");
  EXPECT_EQ(binding_label.size(), 19u);

  Bytes sid(32, 0xaa);
  // Only the second half holds the binding. The 0xaa bytes in the tag's place show that
  // binds_key_share does not look at the tag.
  std::copy(binding.begin(), binding.end(), sid.begin() + 16);
  EXPECT_TRUE(binds_key_share(sid, random, key_share));
  EXPECT_FALSE(binds_key_share(sid, Bytes(32, 2), key_share));
  EXPECT_FALSE(binds_key_share(sid, random, Bytes(32, 3)));
  // An id of 31 bytes has room for only 15 bytes of binding, so it must be refused.
  EXPECT_FALSE(binds_key_share(ByteSpan(sid).first(31), random, key_share));
  for (std::size_t i = 16; i < 32; ++i) {
    SCOPED_TRACE(i);
    Bytes changed = sid;
    changed[i] ^= 0x01;
    EXPECT_FALSE(binds_key_share(changed, random, key_share));
  }
}

TEST(Reality, HandshakeWithTheGenuineServer) {
  RealityKeys keys;
  // SystemRoots is asked for, but this server sends no certificate. The handshake still completes
  // and reports NotChecked, because a valid signal takes the place of the certificate check.
  auto o = tls_test::run_handshake(keys.server_opts(), keys.client(CertCheck::SystemRoots, true));
  ASSERT_TRUE(o.client) << error_text(o);
  EXPECT_TRUE(o.server_done);
  EXPECT_EQ(o.result->signal, SignalResult::Valid);
  EXPECT_TRUE(o.result->key_share_bound);
  EXPECT_EQ(o.result->certificate, CertificateResult::NotChecked);
  auto ch = parse_client_hello(o.client_hello_messages[0]);
  ASSERT_TRUE(ch);
  // The client's own session id is all zeros on the wire. The signal travels only in the other
  // direction, in the ServerHello.
  EXPECT_EQ(Bytes(ch->session_id.begin(), ch->session_id.end()), Bytes(32, 0));
  EXPECT_EQ(ch->server_name, "masquerade.example");
}

TEST(Reality, AfterHelloRetryTheSecondKeyCounts) {
  RealityKeys keys;
  auto opts = keys.server_opts();
  // The retry makes the client send a new X25519 key, so the signal key must be derived from the
  // second one at both ends.
  opts.hello_retry = true;
  auto o = tls_test::run_handshake(opts, keys.client(CertCheck::None, true));
  ASSERT_TRUE(o.client) << error_text(o);
  EXPECT_EQ(o.client_hellos, 2);
  EXPECT_EQ(o.result->signal, SignalResult::Valid);
  EXPECT_TRUE(o.result->key_share_bound);
}

// relay_handshake plays an attacker on the path: it hands the ClientHello to
// the genuine server and answers the client itself, with the genuine server's
// session id and random but its own key share.
tls_test::Outcome relay_handshake(const RealityKeys& keys, HandshakeSettings settings) {
  tls_test::Outcome out;
  ClientHandshake client(std::move(settings), std::time(nullptr));
  // The client starts once and the same hello goes to both servers, so the genuine signal is made
  // for exactly this client's random and key.
  const auto hello = tls_test::split_records(client.start());
  ServerHandshake genuine(keys.server_opts());
  const auto genuine_flight = genuine.on_client_hello(hello.at(0).body);
  // The first record of the flight is the ServerHello, the only part the relay can read without
  // the traffic keys. at() and value() throw, so a broken setup fails the test at once.
  const auto genuine_hello = tls_test::split_records(genuine_flight.value()).at(0).body;
  const auto sh = parse_server_hello(genuine_hello).value();

  ServerOptions opts;
  // Any static key: it makes the relay hash what the client hashes; its own signal is replaced.
  opts.reality_private_key = crypto::x25519_generate().private_key;
  opts.session_id_override = Bytes(sh.session_id.begin(), sh.session_id.end());
  // The random is copied too, which leaves the key share as the only binding input that differs.
  opts.random_override.emplace();
  std::copy(sh.random.begin(), sh.random.end(), opts.random_override->begin());
  ServerHandshake relay(std::move(opts));
  auto sent = tls_test::feed_client(client, relay.on_client_hello(hello.at(0).body).value());
  if (!sent) {
    out.client = std::unexpected(sent.error());
    return out;
  }
  for (auto& r : tls_test::split_records(*sent))
    if (relay.on_client_record(r.header, r.body)) out.server_done = relay.done();
  out.client = client.complete();
  if (out.client) out.result = client.result();
  return out;
}

TEST(Reality, RelayWithItsOwnKeyShareIsCaughtOnlyByTheBinding) {
  RealityKeys keys;
  // The tag depends on the client's key, the client random and the server's static key, and covers
  // only the session id. The relay changes none of these, so the copied signal still verifies. The
  // binding inside it was hashed over the genuine server's key share, so key_share_bound is false.
  auto accepted = relay_handshake(keys, keys.client(CertCheck::None, false));
  ASSERT_TRUE(accepted.client) << error_text(accepted);
  EXPECT_TRUE(accepted.server_done);  // the relay holds the traffic keys
  EXPECT_EQ(accepted.result->signal, SignalResult::Valid);
  EXPECT_FALSE(accepted.result->key_share_bound);

  auto refused = relay_handshake(keys, keys.client(CertCheck::None, true));
  EXPECT_EQ(error_text(refused), "REALITY signal does not bind the server's key share");
}

TEST(Reality, ServersThatCannotProveTheKey) {
  RealityKeys keys;
  const auto impostor = crypto::x25519_generate();
  struct {
    const char* name;
    ServerOptions opts;
    const char* text;
  } cases[] = {
      {"other static key", {}, "REALITY signal HMAC verification failed"},
      {"echoed zero session id", {}, "REALITY signal HMAC verification failed"},
      {"31-byte session id", {}, "ServerHello parse: failed to normalize ServerHello session_id for transcript"},
  };
  // The options are filled in by index, so these lines must keep to the order of the table.
  cases[0].opts.reality_private_key = impostor.private_key;
  cases[1].opts = keys.server_opts();
  // Sends back the zeros that the client sent, as a server that just echoes the session id would.
  cases[1].opts.session_id_override = Bytes(32, 0);
  cases[2].opts = keys.server_opts();
  // An id of 31 bytes cannot be put back to the client's 32 for the transcript, so this case fails
  // before the HMAC is checked and has a different error.
  cases[2].opts.session_id_override = Bytes(31, 0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = tls_test::run_handshake(c.opts, keys.client());
    EXPECT_EQ(error_text(o), c.text);
  }
}

}  // namespace
