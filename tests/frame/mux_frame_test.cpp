#include "vrax-cloak/frame/mux_frame.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace vrax::frame {
namespace {

TEST(MuxFrame, EncodesHeaderBigEndian) {
  auto frame = encode_mux_frame(0x01020304, flag::data, support::hex("aabb"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(support::to_hex(*frame),
            "0102030401"
            "00000002"
            "aabb");
}

TEST(MuxFrame, KeepAliveIsEmptyDataOnStreamZero) {
  auto frame = encode_mux_frame(0, flag::data, {});
  ASSERT_TRUE(frame);
  EXPECT_EQ(support::to_hex(*frame), "000000000100000000");
  auto parsed = parse_mux_frame(*frame);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->stream_id, 0u);
  EXPECT_EQ(parsed->flags, flag::data);
  EXPECT_TRUE(parsed->payload.empty());
}

TEST(MuxFrame, PayloadLimit) {
  const Bytes largest(65'535, 0x5a);
  auto ok = encode_mux_frame(7, flag::data, largest);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 9u + 65'535u);

  const Bytes too_large(65'536, 0x5a);
  auto refused = encode_mux_frame(7, flag::data, too_large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "mux payload too large: 65536 bytes");
}

TEST(MuxFrame, RoundTripKeepsAnyFlagCombination) {
  const auto payload = support::hex("00 01 02");
  auto frame = encode_mux_frame(0xffffffff, flag::data | flag::fin | flag::reset | flag::open, payload);
  ASSERT_TRUE(frame);
  auto parsed = parse_mux_frame(*frame);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->stream_id, 0xffffffffu);
  EXPECT_EQ(parsed->flags, 0x0f);
  EXPECT_EQ(support::to_hex(parsed->payload), "000102");
}

TEST(MuxFrame, MalformedInput) {
  struct Case {
    const char* hex;
    MuxError::Kind want;
  };
  const Case cases[] = {
      {"", MuxError::Kind::ShortFrame},
      {"0000000101000000", MuxError::Kind::ShortFrame},          // 8 bytes
      {"000000010100000001", MuxError::Kind::LengthMismatch},    // declares 1, has 0
      {"000000010100000000ff", MuxError::Kind::LengthMismatch},  // declares 0, has 1
      {"0000000101ffffffff00", MuxError::Kind::LengthMismatch},  // huge declared length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto parsed = parse_mux_frame(support::hex(c.hex));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, c.want);
  }
}

}  // namespace
}  // namespace vrax::frame
