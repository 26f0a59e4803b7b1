/*
 * Checks control frames, in which the first byte is the op that selects the variant and the rest
 * holds its fields in big-endian order. Known byte strings are compared in both directions, then
 * the decoder is given frames that are too short, too long or of an unknown op. The last tests
 * cover the 4,096-byte limit, which counts the op byte, and the debug text.
 */
#include "vrax-cloak/frame/control_frame.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace vrax::frame {
namespace {

using K = FrameError::Kind;

TEST(ControlFrame, GoldenRoundTrips) {
  struct Case {
    const char* hex;
    ControlFrame frame;
  };
  // In AssocClose, 0000002a is association 42 and 07 is the reason. Stats has no length field: its
  // body is whatever follows the op, possibly nothing.
  const Case cases[] = {
      {"1000000001", HeartbeatPing{{0, 0, 0, 1}}},
      {"11deadbeef", HeartbeatPong{{0xde, 0xad, 0xbe, 0xef}}},
      {"300000002a07", AssocClose{42, 7}},
      {"40", Stats{}},
      {"40010203", Stats{{1, 2, 3}}},
      // max_streams (u16) sits between the two u32 words.
      {"50"
       "00000000"
       "0000002f"
       "0040"
       "00040000"
       "01",
       Caps{0, 0x2f, 64, 0x40000, 1}},
      {"51"
       "00000009",
       UdpAssocReady{9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto encoded = encode_control(c.frame);
    ASSERT_TRUE(encoded);
    // Comparing with fixed hex matters: a round trip alone would pass if encoder and decoder
    // shared the same mistake.
    EXPECT_EQ(support::to_hex(*encoded), c.hex);
    auto decoded = decode_control(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.frame);
  }
}

// Without the hop count a Caps frame has 1 + 4 + 4 + 2 + 4 = 15 bytes and the count reads as 1.
// With it the frame has 16.
TEST(ControlFrame, CapsHopCountIsOptional) {
  auto short_caps = decode_control(support::hex("50 00000001 00000020 0010 00000000"));
  ASSERT_TRUE(short_caps);
  EXPECT_EQ(*short_caps, ControlFrame(Caps{1, 0x20, 16, 0, 1}));

  auto long_caps = decode_control(support::hex("50 00000001 00000020 0010 00000000 05"));
  ASSERT_TRUE(long_caps);
  EXPECT_EQ(std::get<Caps>(*long_caps).hop_count, 5);
}

TEST(ControlFrame, DecoderErrors) {
  struct Case {
    const char* hex;
    FrameError want;
  };
  // Lengths are exact for the fixed-size ops. Caps accepts 15 or 16 bytes, so 13 and 14 are
  // truncated and 17 has trailing bytes. An unknown op is reported with its value.
  const Case cases[] = {
      {"", {K::Empty}},
      {"10000000", {K::Truncated}},
      {"1000000000ff", {K::TrailingBytes}},
      {"11", {K::Truncated}},
      {"3000000001", {K::Truncated}},
      {"30000000010203", {K::TrailingBytes}},
      {"50000000000000000000000000", {K::Truncated}},              // 13 bytes
      {"5000000000000000000000000000", {K::Truncated}},            // 14 bytes
      {"50000000000000000000000000000000ff", {K::TrailingBytes}},  // 17 bytes
      {"5100", {K::Truncated}},
      {"510000000000", {K::TrailingBytes}},
      {"20", {K::UnknownControlOp, 0x20}},
      {"00", {K::UnknownControlOp, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto decoded = decode_control(support::hex(c.hex));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.want);
  }
}

TEST(ControlFrame, SizeLimitComesBeforeTheOp) {
  Bytes frame(4'096, 0);
  frame[0] = control_op::stats;
  auto at_limit = decode_control(frame);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(std::get<Stats>(*at_limit).body.size(), 4'095u);

  // If the size were checked later, the ping would report trailing bytes and 0xee an unknown op.
  // All three must give the same size error.
  for (std::uint8_t op : {control_op::stats, control_op::heartbeat_ping, std::uint8_t{0xee}}) {
    Bytes over(4'097, 0);
    over[0] = op;
    auto decoded = decode_control(over);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), (FrameError{K::ControlFrameTooLarge, 4'097}));
  }
}

TEST(ControlFrame, StatsEncoderLimit) {
  EXPECT_TRUE(encode_control(Stats{Bytes(4'095)}));
  // The body alone is 4,096 bytes; the op makes it 4,097, and that total is what the error
  // reports.
  auto refused = encode_control(Stats{Bytes(4'096)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (FrameError{K::ControlFrameTooLarge, 4'097}));
}

TEST(ControlFrame, DebugRendering) {
  EXPECT_EQ(debug_control(HeartbeatPing{{0, 0, 0, 1}}), "HeartbeatPing { nonce: [0, 0, 0, 1] }");
  EXPECT_EQ(debug_control(HeartbeatPong{{255, 0, 0, 1}}), "HeartbeatPong { nonce: [255, 0, 0, 1] }");
  EXPECT_EQ(debug_control(AssocClose{7, 2}), "AssocClose { assoc_id: 7, reason: 2 }");
  EXPECT_EQ(debug_control(Stats{}), "Stats { body: [] }");
  EXPECT_EQ(debug_control(Stats{Bytes{1, 2}}), "Stats { body: [1, 2] }");
  // StatsBody::Length replaces the listed bytes with their count, which keeps the text short for
  // large bodies.
  EXPECT_EQ(debug_control(Stats{Bytes{1, 2}}, StatsBody::Length), "Stats { body: 2 bytes }");
  EXPECT_EQ(debug_control(Caps{0, 0x2f, 64, 0x40000, 1}),
            "Caps { version: 0, flags: 47, max_streams: 64, max_inflight_bytes: 262144, hop_count: 1 }");
  EXPECT_EQ(debug_control(UdpAssocReady{9}), "UdpAssocReady { assoc_id: 9 }");
}

}  // namespace
}  // namespace vrax::frame
