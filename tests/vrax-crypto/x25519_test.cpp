/*
 * Checks X25519 public key derivation and key agreement, first against known values and then with
 * generated pairs. Both directions must give the same secret, since each side combines its own
 * private key with the other's public key.
 */
#include "vrax-crypto/x25519.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/hex.hpp"

namespace {

using namespace vrax::crypto;

X25519Key key(const char* text) {
  const auto b = support::hex(text);
  X25519Key k{};
  // The copy has no bounds check: text must decode to no more bytes than an X25519Key holds, and a
  // shorter one would leave zeros at the end.
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// RFC 7748 section 6.1.
TEST(X25519, KnownAnswer) {
  const auto alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_pub = x25519_public_from_private(alice);
  const auto bob_pub = x25519_public_from_private(bob);
  EXPECT_EQ(support::to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(support::to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(support::to_hex(*x25519_shared(alice, bob_pub)), shared);
  EXPECT_EQ(support::to_hex(*x25519_shared(bob, alice_pub)), shared);
}

TEST(X25519, RefusesSmallOrderAndMisSizedPeerKeys) {
  const auto kp = x25519_generate();
  EXPECT_FALSE(x25519_shared(kp.private_key, X25519Key{}));  // the all-zero point
  // Two bytes cannot be an X25519 public key, so the size alone rules it out.
  EXPECT_FALSE(x25519_shared(kp.private_key, support::hex("0900")));
  const auto other = x25519_generate();
  EXPECT_EQ(x25519_shared(kp.private_key, other.public_key), x25519_shared(other.private_key, kp.public_key));
}

}  // namespace
