/*
 * Runs published known-answer vectors through the AEAD wrapper in both directions, then checks
 * that damaged input is refused. Sealing and opening work in place: one buffer goes in as
 * plaintext, comes out as ciphertext and is turned back by the opener. The tag travels in its own
 * array, beside the data. A context is made for one direction and one key, and is used for several
 * calls.
 */
#include "vrax-crypto/aead.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace {

using namespace vrax::crypto;

// The byte fields are hex text, decoded in the test. The ciphertext does not include the tag.
struct Vector {
  const char* name;
  AeadAlg alg;
  const char *key, *nonce, *aad, *plaintext, *ciphertext, *tag;
};

// GCM: McGrew and Viega's test cases 2, 3 and 14; ChaCha20-Poly1305: RFC 8439 section 2.8.2.
const Vector vectors[] = {
    {"aes128 zero block", AeadAlg::Aes128Gcm, "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"aes128 four blocks", AeadAlg::Aes128Gcm, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657b"
     "a637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973"
     "d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"aes256 zero block", AeadAlg::Aes256Gcm, "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"chacha20-poly1305", AeadAlg::Chacha20Poly1305, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7",
     "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a20496620492063"
     "6f756c64206f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73"
     "637265656e20776f756c642062652069742e",
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
     "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
     "3ff4def08e4b7a9de576d26586cec64b6116",
     "1ae10b594f09e26a7e902ecbd0600691"},
};

TEST(Aead, KnownAnswersBothWays) {
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const auto key = support::hex(v.key);
    const auto nonce_bytes = support::hex(v.nonce);
    // A span of fixed extent does not check its source at run time, so the decoded nonce must
    // really have that size: each vector gives 24 hex digits, 12 bytes.
    std::span<const std::uint8_t, aead_nonce_size> nonce(nonce_bytes.data(), aead_nonce_size);
    const auto aad = support::hex(v.aad);

    auto data = support::hex(v.plaintext);
    std::array<std::uint8_t, aead_tag_size> tag{};
    Aead sealer(v.alg, Aead::Direction::Seal, key);
    sealer.seal(nonce, aad, data, tag);
    EXPECT_EQ(support::to_hex(data), v.ciphertext);
    EXPECT_EQ(support::to_hex(tag), v.tag);
    // The context is reused per record: a second seal must give the same answer.
    auto again = support::hex(v.plaintext);
    // Repeating a nonce under one key is fine here only because the input is the same. With
    // different plaintexts it would break the protection of these ciphers. The tag is overwritten
    // too, so the opener below gets the one from this second seal.
    sealer.seal(nonce, aad, again, tag);
    EXPECT_EQ(again, data);

    Aead opener(v.alg, Aead::Direction::Open, key);
    ASSERT_TRUE(opener.open(nonce, aad, data, tag));
    EXPECT_EQ(support::to_hex(data), support::to_hex(support::hex(v.plaintext)));

    // A fresh copy is needed because data holds plaintext again after the open above.
    auto tampered = support::hex(v.ciphertext);
    tampered[0] ^= 1;
    EXPECT_FALSE(opener.open(nonce, aad, tampered, tag));
    auto good = support::hex(v.ciphertext);
    // The tag is damaged only after the tampered ciphertext was tried, so each refusal has a
    // single cause: one flipped bit in the data, then one in the tag.
    tag[15] ^= 1;
    EXPECT_FALSE(opener.open(nonce, aad, good, tag));
  }
}

}  // namespace
