/*
 * Checks the datagram layout: a 32-bit association id, a typed address, a 16-bit port, a 16-bit
 * payload length and the payload, with numbers in big-endian order. Known byte strings are encoded
 * and decoded again. The error tests then fix which check wins when an input breaks more than one
 * rule.
 */
#include "vrax-cloak/frame/datagram.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace vrax::frame {
namespace {

using K = FrameError::Kind;

TEST(Datagram, GoldenRoundTrips) {
  struct Case {
    const char* hex;
    std::uint32_t assoc_id;
    TargetAddress address;
    std::uint16_t port;
    const char* payload;
  };
  // The address starts with its type: 01 is IPv4, 03 a domain with a length byte, 04 IPv6. The
  // domain case also covers the highest association id and an empty payload.
  const Case cases[] = {
      {"00000001"
       "0108080808"
       "0035"
       "0002"
       "abcd",
       1, Ipv4{{8, 8, 8, 8}}, 53, "abcd"},
      {"ffffffff"
       "030178"
       "0001"
       "0000",
       0xffffffff, Domain{"x"}, 1, ""},
      {"00000002"
       "04"
       "00000000000000000000000000000001"
       "1f90"
       "0001"
       "00",
       2, Ipv6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 8080, "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto encoded = encode_datagram(c.assoc_id, c.address, c.port, support::hex(c.payload));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(support::to_hex(*encoded), c.hex);
    auto decoded = decode_datagram(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->assoc_id, c.assoc_id);
    EXPECT_EQ(decoded->address, c.address);
    EXPECT_EQ(decoded->port, c.port);
    EXPECT_EQ(support::to_hex(decoded->payload), c.payload);
  }
}

TEST(Datagram, PayloadLimitIsCheckedBeforeTheAddress) {
  EXPECT_TRUE(encode_datagram(1, Ipv4{}, 1, Bytes(65'507)));
  // Both the payload and the empty domain are invalid here, and the payload error must win. The
  // next case has a valid size, so its bad domain is reported.
  auto over = encode_datagram(1, Domain{""}, 1, Bytes(65'508));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (FrameError{K::DatagramPayloadTooLarge, 65'508}));
  auto bad_address = encode_datagram(1, Domain{"\x80"}, 1, {});
  ASSERT_FALSE(bad_address);
  EXPECT_EQ(bad_address.error(), FrameError{K::InvalidDomain});
}

TEST(Datagram, DecoderErrors) {
  struct Case {
    const char* hex;
    FrameError want;
  };
  // The cases walk through the fields in wire order. A declared payload length of 2 with one byte
  // present is truncated, and 1 with two present leaves a trailing byte. In the last case ffe4
  // declares 65,508 bytes and none follow: the limit is checked before the bytes are missed, so
  // the error is not Truncated.
  const Case cases[] = {
      {"00000001", {K::Truncated}},
      {"0000000102", {K::UnknownAddressType, 2}},
      {"00000001010a0000", {K::Truncated}},
      {"0000000104000000000000000000000000000000", {K::Truncated}},
      {"0000000103", {K::Truncated}},
      {"000000010300", {K::InvalidDomainLength}},
      {"00000001030561", {K::Truncated}},
      {"0000000103016100", {K::Truncated}},      // port cut
      {"00000001030161000100", {K::Truncated}},  // length cut
      {"0000000103018000010000", {K::InvalidDomain}},
      {"00000001010a000001003500020a", {K::Truncated}},  // one of two payload bytes
      {"00000001010a000001003500010a0b", {K::TrailingBytes}},
      {"00000001010a0000010035ffe4", {K::DatagramPayloadTooLarge, 65'508}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto decoded = decode_datagram(support::hex(c.hex));
    ASSERT_FALSE(decoded);
    // Equality covers the number as well as the kind, so a wrong reported value fails too.
    EXPECT_EQ(decoded.error(), c.want);
  }
}

}  // namespace
}  // namespace vrax::frame
