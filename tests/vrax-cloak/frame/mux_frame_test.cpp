/*
 * Checks the mux frame codec and the incremental parser that takes such frames out of a stream of
 * cloak records. A frame has a nine-byte big-endian header, made of stream id, flags and payload
 * length, and then the payload. The parser goes through record header, mux header, payload and
 * padding, and holds the finished frame until it is taken. Two helpers drive most parser tests:
 * one builds padded records, the other feeds them in pieces and renders the result as text.
 */
#include "vrax-cloak/frame/mux_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "support/hex.hpp"
#include "vrax-cloak/frame/cloak_record.hpp"
#include "vrax-cloak/frame/mux_frame_parser.hpp"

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

// The codec's own limit is 65,535 bytes although the length field has 32 bits. A frame this large
// is 65,544 bytes long and no longer fits in one cloak record, which has a lower limit of its own.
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
  // The four flags together make 0x0f. The codec passes on even contradictory combinations, so
  // judging them is left to its callers.
  EXPECT_EQ(parsed->flags, 0x0f);
  EXPECT_EQ(support::to_hex(parsed->payload), "000102");
}

TEST(MuxFrame, MalformedInput) {
  struct Case {
    const char* hex;
    MuxError::Kind want;
  };
  // The declared length must equal the bytes after the header exactly, so both a missing and an
  // extra byte are refused.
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

// stream_of: cloak records, each around one frame, with padding.
Bytes stream_of(std::initializer_list<std::tuple<std::uint32_t, std::uint8_t, const char*, std::uint16_t>> frames) {
  Bytes out;
  for (const auto& [id, flags, payload_hex, padding] : frames) {
    Bytes rec = *encode_frame_record(id, flags, support::hex(payload_hex));
    // The encoder leaves the padding length at zero. It is patched in here, low byte first, and
    // the same number of filler bytes is appended; if the two differed, the parser would lose the
    // start of the next record.
    rec[2] = static_cast<std::uint8_t>(padding);
    rec[3] = static_cast<std::uint8_t>(padding >> 8);
    rec.resize(rec.size() + padding, 0xee);
    append(out, rec);
  }
  return out;
}

// parse_all feeds `in` in pieces of at most `piece` bytes and renders every
// frame as "id/flags/payload".
std::string parse_all(ByteSpan in, std::size_t piece) {
  MuxFrameParser parser;
  std::string out;
  while (!in.empty()) {
    // The parser may use fewer bytes than offered, since it stops at the end of a record. The rest
    // is offered again on the next turn.
    auto used = parser.put(in.first(std::min(piece, in.size())));
    if (!used) return out + "error: " + used.error().to_string();
    // No progress without a finished frame would loop forever, so it ends the run with a visible
    // result.
    if (*used == 0 && !parser.done()) return out + "stuck";
    in = in.subspan(*used);
    // The frame must be taken before more input is put in; taking it readies the parser for the
    // next record header.
    if (parser.done()) {
      auto f = parser.take();
      out += std::to_string(f.stream_id) + "/" + std::to_string(f.flags) + "/" + support::to_hex(f.payload) + " ";
    }
  }
  // The phase alone is not enough: with part of a record header read, the phase is the same but
  // fewer than four bytes are needed.
  return out + (parser.phase() == MuxFrameParser::Phase::CloakHeader && parser.need() == 4 ? "" : "partial");
}

// Every split of the input gives the same frames (Beast's parsegrind).
TEST(MuxFrameParser, AnySplitGivesTheSameFrames) {
  // The four records take 22 + 23 + 13 + 15 = 73 bytes, so the pieces run from one byte up to the
  // whole input. They include an empty payload with and without padding.
  const Bytes in = stream_of({{1, flag::open, "0001017f0000010050", 0},
                              {1, flag::data, "aabbcc", 7},
                              {0, flag::data, "", 0},
                              {3, flag::data | flag::fin, "", 2}});
  const std::string want = "1/2/0001017f0000010050 1/1/aabbcc 0/1/ 3/5/ ";
  for (std::size_t piece = 1; piece <= in.size(); ++piece) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(parse_all(in, piece), want);
  }
}

Bytes records_twice(const Bytes& one) {
  Bytes out = one;
  append(out, one);
  return out;
}

TEST(MuxFrameParser, NeedStopsAtEachFieldAndAWholePayloadIsTakenAsIs) {
  // The record is 4 + 9 + 2 + 3 = 18 bytes long, so its padding starts at offset 15.
  const Bytes in = stream_of({{5, flag::data, "0102", 3}});
  MuxFrameParser parser;
  EXPECT_EQ(parser.need(), 4u);
  ASSERT_EQ(parser.put(ByteSpan(in).first(4)), 4u);
  EXPECT_EQ(parser.need(), 9u);
  ASSERT_EQ(parser.put(ByteSpan(in).subspan(4, 9)), 9u);
  EXPECT_TRUE(parser.takes_whole_payload());
  EXPECT_EQ(parser.need(), 2u);
  // Hands over the payload as one buffer instead of passing it through put. The frame is still not
  // done, because the three padding bytes have to be consumed first.
  ASSERT_TRUE(parser.put_payload(support::hex("0102")));
  EXPECT_EQ(parser.phase(), MuxFrameParser::Phase::Padding);
  EXPECT_EQ(parser.need(), 3u);
  ASSERT_EQ(parser.put(ByteSpan(in).subspan(15)), 3u);
  ASSERT_TRUE(parser.done());
  EXPECT_EQ(support::to_hex(parser.take().payload), "0102");

  MuxFrameParser whole;  // stops at the end of the record
  // Two records are offered, but only the bytes of the first may be used.
  ASSERT_EQ(whole.put(records_twice(in)), in.size());
  EXPECT_TRUE(whole.done());

  MuxFrameParser wrong_size;
  // 13 bytes cover both headers, which leaves the parser waiting for two payload bytes. A buffer
  // of one byte must be refused.
  ASSERT_EQ(wrong_size.put(ByteSpan(in).first(13)), 13u);
  EXPECT_FALSE(wrong_size.put_payload(support::hex("01")));
}

TEST(MuxFrameParser, MalformedRecords) {
  struct Case {
    const char* hex;
    const char* want;
  };
  // A record length of 0a00 is 10, which leaves one payload byte after the mux header. A mux
  // header that declares 0 or ffffffff is refused as soon as it is read, without waiting for the
  // payload. The last case declares 1 correctly and merely lacks the byte, so it is partial and
  // not an error.
  const Case cases[] = {
      {"0800 0000", "error: short mux frame"},  // refused before the mux header is read
      {"0000 0000", "error: short mux frame"},
      {"0a00 0000 000000010100000000", "error: frame length mismatch"},
      {"0a00 0000 0000000101ffffffff", "error: frame length mismatch"},
      {"409c 3075", "error: transport: record framing: VRAX frame too large for cloak record: 70000 bytes"},
      {"ffff 0100", "error: transport: record framing: VRAX frame too large for cloak record: 65536 bytes"},
      {"0a00 0000 000000010100000001", "partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(parse_all(support::hex(c.hex), 64), c.want);
  }
}

}  // namespace
}  // namespace vrax::frame
