/*
 * Checks the request that opens a stream: version, command, typed address, port, a flags byte and
 * optional initial data. The data has no length field; bit 0 of the flags announces it and it runs
 * to the end of the input. The tests compare known encodings in both directions, then fix the size
 * limit and the order in which encoder and decoder report errors.
 */
#include "vrax-cloak/frame/open_request.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace vrax::frame {
namespace {

using K = FrameError::Kind;

TEST(OpenRequest, GoldenEncodings) {
  struct Case {
    const char* name;
    Command command;
    TargetAddress target;
    std::uint16_t port;
    const char* initial_hex;
    const char* want;
  };
  // The domain case reads as version 00, command 01, type 03, length 04, "a.io", port 0050 (80),
  // flags 01 and two data bytes. A port of 0 is accepted.
  const Case cases[] = {
      {"ipv4 no data", Command::Connect, Ipv4{{1, 2, 3, 4}}, 443, "",
       "0001"
       "0101020304"
       "01bb"
       "00"},
      {"domain with data", Command::Connect, Domain{"a.io"}, 80, "4745",
       "0001"
       "0304612e696f"
       "0050"
       "01"
       "4745"},
      {"ipv6 udp", Command::UdpAssociate, Ipv6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 0, "",
       "0002"
       "0420010db8000000000000000000000001"
       "0000"
       "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenRequest request{c.command, c.target, c.port, 0, {}};
    // Sets the flag along with the data, so the request starts with flags 0 and the empty cases
    // keep them at 0.
    set_initial_data(request, support::hex(c.initial_hex));
    auto encoded = encode_open_request(request);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(support::to_hex(*encoded), c.want);
    auto decoded = decode_open_request(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, request);
  }
}

// Only bit 0 follows the data: 0x02 becomes 0x03 when data is set and returns to 0x02 when it is
// emptied.
TEST(OpenRequest, SetInitialDataTracksFlagBit) {
  OpenRequest request{Command::Connect, Ipv4{}, 1, 0x02, {}};
  set_initial_data(request, Bytes{1});
  EXPECT_EQ(request.flags, 0x03);
  set_initial_data(request, {});
  EXPECT_EQ(request.flags, 0x02);
}

TEST(OpenRequest, InitialDataLimit) {
  const TargetAddress target = Domain{std::string(255, 'a')};
  auto at_limit = encode_open_request(Command::Connect, target, 443, 1, Bytes(61'440));
  ASSERT_TRUE(at_limit);
  // Version and command take 2 bytes, the longest domain 1 + 1 + 255 = 257, port and flags 3. The
  // total is 61,702 bytes, which still fits in the payload of one cloak record.
  EXPECT_EQ(at_limit->size(), 2u + 257u + 3u + 61'440u);

  auto over = encode_open_request(Command::Connect, target, 443, 1, Bytes(61'441));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (FrameError{K::InitialDataTooLarge, 61'441}));
}

TEST(OpenRequest, EncoderChecksFlagsThenLengthThenAddress) {
  const TargetAddress bad = Domain{""};
  struct Case {
    std::uint8_t flags;
    std::size_t data_len;
    TargetAddress target;
    FrameError want;
  };
  // The first case breaks all three rules and must report the flags; the third breaks two and must
  // report the length. The 256-character name is one more than its length byte can express, and a
  // name with non-ASCII bytes is refused.
  const Case cases[] = {
      {4, 61'441, bad, {K::ReservedFlags, 4}},
      {0xff, 0, Ipv4{}, {K::ReservedFlags, 0xff}},
      {1, 61'441, bad, {K::InitialDataTooLarge, 61'441}},
      {1, 1, bad, {K::InvalidDomainLength}},
      {0, 0, Domain{std::string(256, 'a')}, {K::InvalidDomainLength}},
      {0, 0, Domain{"caf\xc3\xa9.example"}, {K::InvalidDomain}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.debug_string());
    auto encoded = encode_open_request(Command::Connect, c.target, 1, c.flags, Bytes(c.data_len));
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error(), c.want);
  }
}

// With flags 0 the data is dropped without an error and the output ends at the flags byte. A
// caller who passes data must therefore set bit 0 as well.
TEST(OpenRequest, DataWithoutFlagBitIsNotSent) {
  auto encoded = encode_open_request(Command::Connect, Ipv4{{127, 0, 0, 1}}, 22, 0, support::hex("ff"));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(support::to_hex(*encoded), "0001017f000001001600");
}

TEST(OpenRequest, DecoderErrors) {
  struct Case {
    const char* hex;
    FrameError want;
  };
  // Each field is checked as soon as it is read: a lone 01 is an unsupported version, not a
  // truncated request, and the bad domain is reported although the flags byte is missing. In the
  // last case 41 follows flags 00 and so counts as trailing; with bit 0 set it would be initial
  // data.
  const Case cases[] = {
      {"", {K::Truncated}},
      {"01", {K::UnsupportedVersion, 1}},
      {"00", {K::Truncated}},
      {"0003", {K::UnknownCommand, 3}},
      {"000102", {K::UnknownAddressType, 2}},
      {"0001017f0000", {K::Truncated}},
      {"00010300", {K::InvalidDomainLength}},
      {"0001030280ff0050", {K::InvalidDomain}},
      {"0001017f0000010050", {K::Truncated}},
      {"0001017f000001005004", {K::ReservedFlags, 4}},
      {"0001017f00000100500041", {K::TrailingBytes}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto decoded = decode_open_request(support::hex(c.hex));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.want);
  }
}

}  // namespace
}  // namespace vrax::frame
