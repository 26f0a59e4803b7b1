/*
 * Checks digests, HMAC, HKDF and byte comparison against fixed expected values. Inputs go in as
 * bytes, either from text through as_bytes or from hex through support::hex, and results are
 * turned back into hex so that a failure prints both strings. The HKDF test chains its two calls,
 * the key from hkdf_extract being the input of hkdf_expand.
 */
#include "vrax-crypto/hash.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace {

using namespace vrax::crypto;
using vrax::as_bytes;

TEST(Hash, DigestsOfAbc) {
  EXPECT_EQ(support::to_hex(digest(HashAlg::Sha256, as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(support::to_hex(digest(HashAlg::Sha384, as_bytes("abc"))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
}

// RFC 4231 test case 2.
TEST(Hash, HmacKnownAnswers) {
  const auto key = as_bytes("Jefe");
  const auto data = as_bytes("what do ya want for nothing?");
  EXPECT_EQ(support::to_hex(hmac(HashAlg::Sha256, key, data)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(support::to_hex(hmac(HashAlg::Sha384, key, data)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
}

// RFC 5869 test cases 1 and 3 (the second with empty salt and info).
TEST(Hash, HkdfKnownAnswers) {
  struct {
    const char *ikm, *salt, *info;
    std::size_t length;
    const char *prk, *okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The salt goes before the input key, the reverse of the field order in the cases above.
    const auto prk = hkdf_extract(HashAlg::Sha256, support::hex(c.salt), support::hex(c.ikm));
    EXPECT_EQ(support::to_hex(prk), c.prk);
    // 42 bytes is more than one 32-byte SHA-256 block, so expand has to compute a second block and
    // keep only its first 10 bytes.
    EXPECT_EQ(support::to_hex(hkdf_expand(HashAlg::Sha256, prk, support::hex(c.info), c.length)), c.okm);
  }
}

TEST(Hash, ConstantTimeCompare) {
  EXPECT_TRUE(equal_constant_time(support::hex("0102"), support::hex("0102")));
  EXPECT_FALSE(equal_constant_time(support::hex("0102"), support::hex("0103")));
  // The first byte matches, but differing lengths must already compare unequal.
  EXPECT_FALSE(equal_constant_time(support::hex("0102"), support::hex("01")));
}

}  // namespace
