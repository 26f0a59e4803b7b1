/*
 * Checks the record that carries one mux frame: two 16-bit little-endian lengths, for the frame
 * and for the padding, then the frame, then the padding. The encoders write no padding, while the
 * decoder accepts and drops it. One rule runs through the limits: frame and padding together may
 * not exceed 65,535 bytes.
 */
#include "vrax-cloak/frame/cloak_record.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace vrax::frame {
namespace {

TEST(CloakRecord, NineByteFrameGetsLittleEndianHeader) {
  const auto frame = support::hex("000000010400000000");
  auto record = encode_cloak_record(frame);
  ASSERT_TRUE(record);
  EXPECT_EQ(support::to_hex(*record),
            "09000000"
            "000000010400000000");
}

// The one-step encoder must stay byte for byte equal to encoding the frame and then wrapping it.
TEST(CloakRecord, FrameRecordMatchesTwoStepEncoding) {
  const auto payload = support::hex("68656c6c6f");
  auto frame = encode_mux_frame(3, flag::data, payload);
  ASSERT_TRUE(frame);
  auto two_step = encode_cloak_record(*frame);
  auto one_step = encode_frame_record(3, flag::data, payload);
  ASSERT_TRUE(two_step && one_step);
  EXPECT_EQ(*one_step, *two_step);
}

// The nine bytes of mux header count towards the 65,535, which leaves 65,526 for the payload. The
// error reports the payload length, not the frame length of 65,536.
TEST(CloakRecord, FrameRecordPayloadLimitKeepsFrameWithinRecord) {
  EXPECT_TRUE(encode_frame_record(1, flag::data, Bytes(max_record_payload)));
  auto refused = encode_frame_record(1, flag::data, Bytes(max_record_payload + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().length, 65'527u);
}

TEST(CloakRecord, WriterLimit) {
  auto largest = encode_cloak_record(Bytes(65'535));
  ASSERT_TRUE(largest);
  EXPECT_EQ(support::to_hex(ByteSpan(*largest).first(4)), "ffff0000");
  auto refused = encode_cloak_record(Bytes(65'536));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "VRAX frame too large for cloak record: 65536 bytes");
}

TEST(CloakRecord, PaddingIsSkipped) {
  auto record = support::hex(
      "0300"
      "6400"
      "aabbcc");
  // 6400 is 100 in little-endian order, so exactly 100 filler bytes must follow the three frame
  // bytes.
  record.resize(record.size() + 100, 0xee);
  auto frame = decode_cloak_record(record);
  ASSERT_TRUE(frame);
  EXPECT_EQ(support::to_hex(*frame), "aabbcc");
}

TEST(CloakRecord, HeaderRefusesSumBeyondSixteenBits) {
  // 40,000 + 30,000: each field fits, the sum does not.
  auto header =
      parse_cloak_header(support::hex("409c"
                                      "3075"));
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().to_string(), "VRAX frame too large for cloak record: 70000 bytes");
  // 65,535 + 0 is just allowed; one byte of padding makes 65,536 and is refused.
  EXPECT_TRUE(parse_cloak_header(support::hex("ffff 0000")));
  EXPECT_FALSE(parse_cloak_header(support::hex("ffff 0100")));
}

TEST(CloakRecord, WholeRecordErrors) {
  auto short_record = decode_cloak_record(support::hex("0100"));
  ASSERT_FALSE(short_record);
  EXPECT_EQ(short_record.error().to_string(), "cloak record too short: 2 bytes");

  // The header promises 4 + 2 + 1 = 7 bytes, but only 6 are there.
  auto mismatch = decode_cloak_record(support::hex("0200 0100 aabb"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "cloak record length mismatch: frame=2 pad=1 actual=6");
}

}  // namespace
}  // namespace vrax::frame
