/*
 * Compares the built ClientHello byte for byte with fixed hex, with and without a cookie, and
 * checks the plaintext record framing. The expected message is joined from three pieces, cut where
 * the extensions length and the cookie go. Any change to the order or content of the extensions
 * therefore has to be made in these strings too.
 */
#include "vrax-cloak/tls/client_hello.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "support/hex.hpp"

namespace {

using namespace vrax::tls;

std::array<std::uint8_t, 32> counting_from(std::uint8_t first) {
  std::array<std::uint8_t, 32> a{};
  std::iota(a.begin(), a.end(), first);
  return a;
}

// Stops just before the extensions length, which depends on the cookie. The length 0x122 is 290:
// 105 bytes up to and including that length field, then 0xb9 = 185 bytes of extensions.
const char* const golden_prefix =
    "01 000122 0303"
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "20 202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
    "0020 1301 1302 1303 c02b c02f c02c c030 cca9 cca8 c013 c014 009c 009d 002f 0035 00ff"
    "0100";

const char* const golden_extensions_before_key_share =
    "0000 0010 000e 00 000b 6578616d706c652e636f6d"
    "0017 0000"
    "ff01 0001 00"
    "000a 0008 0006 001d 0017 0018"
    "000b 0002 0100"
    "0023 0000"
    "0010 000e 000c 02 6832 08 687474702f312e31"
    "0005 0005 0100000000"
    "000d 0016 0014 0403 0804 0401 0503 0805 0501 0806 0601 0201 0203"
    "0012 0000";

const char* const golden_extensions_from_key_share =
    "0033 0026 0024 001d 0020 404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
    "002d 0002 0101"
    "002b 0003 020304"
    "001b 0005 0400020001"
    "4469 0004 00026832"
    "0015 0001 00";

TEST(ClientHello, FixedShapeByteForByte) {
  // The three arrays cover separate ranges, from 00, 20 and 40, so a swapped field shows in the
  // output.
  const ClientHelloParams p{counting_from(0x00), counting_from(0x20), "example.com", counting_from(0x40), {}, false};
  const auto want = support::hex(std::string(golden_prefix) + "00b9" + golden_extensions_before_key_share +
                                 golden_extensions_from_key_share);
  EXPECT_EQ(support::to_hex(build_client_hello(p)), support::to_hex(want));
}

TEST(ClientHello, CookieGoesRightBeforeKeyShare) {
  const auto cookie = support::hex("aabbccdd");
  const ClientHelloParams p{counting_from(0x00), counting_from(0x20), "example.com", counting_from(0x40), cookie, true};
  // Lengths grow by the 10-byte cookie extension: body 0x12c, extensions 0xc3.
  std::string want = golden_prefix;
  // Replaces the nine characters "01 000122", spaces included.
  want.replace(0, 9, "01 00012c");
  want += "00c3";
  want += golden_extensions_before_key_share;
  // Length 6 covers the two-byte cookie length and the four cookie bytes.
  want += "002c 0006 0004 aabbccdd";
  want += golden_extensions_from_key_share;
  EXPECT_EQ(support::to_hex(build_client_hello(p)), support::to_hex(support::hex(want)));
}

TEST(ClientHello, WholeHelloIsOnePlaintextRecord) {
  // The record header carries version 0301, although the hello itself says 0303.
  const auto record = plaintext_record(22, support::hex("01000000"));
  EXPECT_EQ(support::to_hex(record), "160301000401000000");
}

}  // namespace
