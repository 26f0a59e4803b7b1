/*
 * Feeds hand-written packets to the two classifiers is_stun_message and is_dtls_record, which
 * judge a payload by its leading bytes. Packets are spelled as hex text and turned into bytes by
 * the hex helper, and most rejected cases break a single condition of an accepted one.
 */
#include "vrax-routing/game/payload_signature.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace {

using support::hex;
using vrax::ByteSpan;
using vrax::game::is_dtls_record;
using vrax::game::is_stun_message;

// A binding request (RFC 8489) with one 4-byte attribute after the header.
const auto stun_request = hex("0001 0008 2112a442 b7e7a701bc34d686fa87dfae 8022 0004 74657374");

TEST(PayloadSignature, StunMessages) {
  struct Case {
    const char* what;
    vrax::Bytes payload;
    bool expected;
  };
  // A STUN header is 20 bytes and its length field counts only what follows. The sample request
  // says 8, for a 4-byte attribute header and a 4-byte value, so it takes 28 bytes. Bytes after
  // the stated end are allowed, missing ones are not. In the case with length 2 both bytes are
  // present, so only the multiple-of-4 rule can reject it.
  const Case cases[] = {
      {"binding request with an attribute", stun_request, true},
      {"header only, length 0", hex("0001 0000 2112a442 000000000000000000000000"), true},
      {"trailing bytes after the message", hex("0101 0000 2112a442 000000000000000000000000 ff"), true},
      {"first byte 64: the top bits are not zero", hex("4001 0000 2112a442 000000000000000000000000"), false},
      {"length not a multiple of 4", hex("0001 0002 2112a442 000000000000000000000000 0000"), false},
      {"length beyond the payload", hex("0001 0008 2112a442 000000000000000000000000 0000"), false},
      {"wrong magic cookie", hex("0001 0000 2112a443 000000000000000000000000"), false},
      {"QUIC initial", hex("c3 00000001 08 0102030405060708 00 0041 e0 00000000000000000000000000"), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_stun_message(c.payload), c.expected);
  }
}

TEST(PayloadSignature, EveryTruncatedStunMessageIsRejected) {
  // Covers 0 to 27 bytes. Below 20 the header is incomplete; from 20 on the header is whole, but
  // its length of 8 reaches past the end.
  for (std::size_t n = 0; n < stun_request.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(is_stun_message(ByteSpan(stun_request).first(n)));
  }
}

TEST(PayloadSignature, DtlsRecords) {
  struct Case {
    const char* what;
    vrax::Bytes payload;
    bool expected;
  };
  // The cases bracket the content types: 0x14 and 0x17 pass, while their outer neighbours 0x13 and
  // 0x18 fail. Three bytes are enough, so the rest of the record header is not required.
  const Case cases[] = {
      {"handshake, DTLS 1.2", hex("16 fefd 0000"), true},
      {"ChangeCipherSpec record, DTLS 1.2", hex("14 fefd"), true},
      {"application data, DTLS 1.0", hex("17 feff"), true},
      {"content type 19", hex("13 fefd"), false},
      {"content type 24", hex("18 fefd"), false},
      {"TLS record, not DTLS", hex("16 0303"), false},
      {"version byte 0xFC", hex("16 fefc"), false},
      {"two bytes", hex("16 fe"), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_dtls_record(c.payload), c.expected);
  }
}

}  // namespace
