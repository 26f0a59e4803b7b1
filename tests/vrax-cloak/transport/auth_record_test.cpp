/*
 * Pins the byte layout of the authentication record and checks that masking and parsing undo what
 * building and masking did. The record is 26 bytes: version at 0, UUID at 1 to 16, time at 17 to
 * 24 and padding length at 25.
 */
#include "vrax-cloak/transport/auth_record.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace {

using namespace vrax;
using namespace vrax::transport;

crypto::Uuid counting_uuid() {
  crypto::Uuid id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

TEST(auth_record, layout_is_version_uuid_little_endian_time_and_no_padding) {
  EXPECT_EQ(support::to_hex(build_auth_record(counting_uuid(), 1)),
            "01"
            "000102030405060708090a0b0c0d0e0f"
            "0100000000000000"
            "00");
  // Eight different bytes show the order of the whole time field, which the value 1 above cannot.
  EXPECT_EQ(support::to_hex(ByteSpan(build_auth_record(counting_uuid(), 0x0102030405060708)).subspan(17, 8)),
            "0807060504030201");
}

TEST(auth_record, mask_is_a_byte_wise_xor_and_parse_reads_back) {
  // The mask is longer than the 26-byte record, so its last six bytes go unused.
  Bytes mask(32);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::uint8_t>(0xa0 + i);
  auto record = build_auth_record(counting_uuid(), 1'700'000'000);
  const auto plain = record;
  apply_mask(record, mask);
  for (std::size_t i = 0; i < record.size(); ++i) EXPECT_EQ(record[i], plain[i] ^ mask[i]) << i;
  // Applying the same mask again cancels the XOR: 0x01 becomes 0xa1, then 0x01.
  apply_mask(record, mask);
  auto parsed = parse_auth_record(record);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, counting_uuid());
  EXPECT_EQ(parsed->unix_seconds, 1'700'000'000u);
  EXPECT_EQ(parsed->padding_len, 0);
}

TEST(auth_record, parse_refuses_wrong_length_and_version) {
  auto record = build_auth_record(counting_uuid(), 1);
  EXPECT_EQ(parse_auth_record(ByteSpan(record).first(25)).error().to_string(),
            "authentication record has 25 bytes, expected 26");
  record[0] = 2;
  EXPECT_EQ(parse_auth_record(record).error().to_string(), "unsupported authentication record version 2");
}

}  // namespace
