/*
 * Checks UUID parsing and the plain hex codec. Hyphens are dropped wherever they stand and letter
 * case does not matter, but exactly 32 hex digits must remain, and each rejected text gives the
 * same message.
 */
#include "vrax-crypto/uuid.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "vrax-crypto/hex.hpp"

namespace {

using vrax::crypto::parse_uuid;

TEST(Uuid, AcceptsHyphensAnywhere) {
  const auto want = support::hex("00112233445566778899aabbccddeeff");
  for (const char* text : {"00112233445566778899aabbccddeeff", "00112233-4455-6677-8899-aabbccddeeff",
                           "0011-2233-4455-6677-8899-AABB-CCDD-EEFF", "-0-0112233445566778899aabbccddeeff--"}) {
    SCOPED_TRACE(text);
    auto id = parse_uuid(text);
    ASSERT_TRUE(id);
    EXPECT_EQ(vrax::Bytes(id->begin(), id->end()), want);
  }
}

TEST(Uuid, RejectsWrongDigitCountsAndNonHex) {
  // In order: no digits, 31 digits, 33 digits, a g in last place, spaces, and braces.
  for (const char* text : {"", "0011223344556677889aabbccddeeff", "00112233445566778899aabbccddeeff0",
                           "00112233-4455-6677-8899-aabbccddeefg", "00112233 4455 6677 8899 aabbccddeeff",
                           "{00112233-4455-6677-8899-aabbccddeeff}"}) {
    SCOPED_TRACE(text);
    auto id = parse_uuid(text);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().to_string(), "invalid UUID: expected 32 hex chars (with or without hyphens)");
  }
}

TEST(Hex, DecodesEvenDigitsOnly) {
  EXPECT_EQ(*vrax::crypto::decode_hex("00ffA5"), support::hex("00ffa5"));
  // The odd case uses valid digits and the bad digit case has even length, so each input can fail
  // for one reason only.
  EXPECT_EQ(vrax::crypto::decode_hex("abc").error(), vrax::crypto::HexError::OddLength);
  EXPECT_EQ(vrax::crypto::decode_hex("0x").error(), vrax::crypto::HexError::BadDigit);
  EXPECT_EQ(vrax::crypto::encode_hex(support::hex("00ffa5")), "00ffa5");
}

}  // namespace
