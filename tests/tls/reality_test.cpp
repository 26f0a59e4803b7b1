#include "vrax-cloak/tls/reality.hpp"

#include <gtest/gtest.h>

#include "handshake_harness.hpp"
#include "support/hex.hpp"
#include "vrax-cloak/tls/client_hello_parser.hpp"
#include "vrax-crypto/hash.hpp"

namespace {

using namespace vrax;
using namespace vrax::tls;

struct RealityKeys {
  crypto::X25519Keypair server = crypto::x25519_generate();

  HandshakeSettings client(CertCheck check = CertCheck::None) const {
    return {"masquerade.example", {check, {}}, server.public_key};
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
  const Bytes prk = crypto::hmac(crypto::HashAlg::Sha256, random, shared);
  Bytes info(signal_label.begin(), signal_label.end());
  info.push_back(1);
  EXPECT_EQ(Bytes(key->begin(), key->end()), crypto::hmac(crypto::HashAlg::Sha256, prk, info));
  EXPECT_EQ(signal_label.size(), 21u);
  // Both ends reach the same key.
  EXPECT_EQ(key, derive_signal_key(server.private_key, client.public_key, random));
}

TEST(Reality, SignalCheck) {
  SignalKey key{};
  key.fill(7);
  Bytes sid(32, 0);
  for (std::size_t i = 16; i < 32; ++i) sid[i] = static_cast<std::uint8_t>(i);
  make_signal(key, sid);
  EXPECT_TRUE(check_signal(key, sid));

  for (std::size_t i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    Bytes changed = sid;
    changed[i] ^= 0x80;
    auto r = check_signal(key, changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "REALITY signal HMAC verification failed");
  }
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
  EXPECT_EQ(Bytes(n->begin() + 39, n->begin() + 71), ours);
  EXPECT_EQ(Bytes(n->begin() + 71, n->end()), Bytes(sh.begin() + 71, sh.end()));

  Bytes wrong_type = sh;
  wrong_type[0] = 1;
  const Bytes short_id = tls_test::server_hello_message(Bytes(32, 1), Bytes(31, 0xee), 0x1301, {{0x002b, {3, 4}}});
  Bytes tiny = tls_test::server_hello_message(Bytes(32, 1), Bytes(32, 0xee), 0x1301, {});
  // That one is 72 bytes long: 2 + 32 + 1 + 32 + 2 + 1 + 2 = 72 > 66, so it passes; cut it to 66.
  Bytes body_66(tiny.begin(), tiny.begin() + 70);
  body_66[3] = 66;
  for (const Bytes& bad : {wrong_type, short_id, body_66, Bytes(sh.begin(), sh.end() - 1), Bytes{2, 0, 0}}) {
    auto r = normalise_server_hello(bad, ours);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "ServerHello parse: failed to normalize ServerHello session_id for transcript");
  }
}

TEST(Reality, HandshakeWithTheGenuineServer) {
  RealityKeys keys;
  auto o = tls_test::run_handshake(keys.server_opts(), keys.client(CertCheck::SystemRoots));
  ASSERT_TRUE(o.client) << error_text(o);
  EXPECT_TRUE(o.server_done);
  EXPECT_EQ(o.result->signal, SignalResult::Valid);
  EXPECT_EQ(o.result->certificate, CertificateResult::NotChecked);
  auto ch = parse_client_hello(o.client_hello_messages[0]);
  ASSERT_TRUE(ch);
  EXPECT_EQ(Bytes(ch->session_id.begin(), ch->session_id.end()), Bytes(32, 0));
  EXPECT_EQ(ch->server_name, "masquerade.example");
}

TEST(Reality, AfterHelloRetryTheSecondKeyCounts) {
  RealityKeys keys;
  auto opts = keys.server_opts();
  opts.hello_retry = true;
  auto o = tls_test::run_handshake(opts, keys.client());
  ASSERT_TRUE(o.client) << error_text(o);
  EXPECT_EQ(o.client_hellos, 2);
  EXPECT_EQ(o.result->signal, SignalResult::Valid);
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
  cases[0].opts.reality_private_key = impostor.private_key;
  cases[1].opts = keys.server_opts();
  cases[1].opts.session_id_override = Bytes(32, 0);
  cases[2].opts = keys.server_opts();
  cases[2].opts.session_id_override = Bytes(31, 0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = tls_test::run_handshake(c.opts, keys.client());
    EXPECT_EQ(error_text(o), c.text);
  }
}

}  // namespace
