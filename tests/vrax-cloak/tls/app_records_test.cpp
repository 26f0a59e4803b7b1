/*
 * Checks how application data is cut into protected records, opened again and kept in step when
 * keys change. Each test builds a Direction, seals records with its writer or its raw sealer, and
 * passes the bytes to its reader, header first and then body. Each sealer and the reader count
 * records for themselves, so a stream must come from one sealer and be read from its first record.
 * Tests call the reader directly when they need a result that Direction::read does not pass on.
 */
#include "vrax-cloak/tls/app_records.hpp"

#include <gtest/gtest.h>

#include "handshake_harness.hpp"
#include "support/hex.hpp"

namespace {

using namespace vrax;
using namespace vrax::tls;

// A writer and a reader that share one traffic secret, as the two ends of one direction.
struct Direction {
  // Members are initialised in this order: the secret takes its length from the suite's hash, and
  // the three below are built from both.
  CipherSuite suite;
  Bytes secret;
  AppRecordWriter writer;
  AppRecordReader reader;
  RecordProtection raw;  // seals arbitrary inner types, in step with `writer`'s keys

  // The id must be one that find_suite knows, since its result is dereferenced unchecked.
  explicit Direction(std::uint16_t id = suite_aes128_gcm_sha256)
      : suite(*find_suite(id)),
        secret(suite.hash_len(), 0x42),
        writer(suite, secret),
        reader(suite, secret),
        raw(suite, crypto::Aead::Direction::Seal, secret) {}

  // read feeds records to the reader until one fails or all are read.
  std::expected<Bytes, IoError> read(ByteSpan stream) {
    Bytes data;
    for (auto& r : tls_test::split_records(stream)) {
      auto len = reader.on_header(r.header);
      if (!len) return std::unexpected(len.error());
      // The length announced by the header must equal the body that split_records cut; a mismatch
      // gets its own text so it can't pass for a reader error.
      if (*len != r.body.size()) return std::unexpected(io_error({}, "test: length"));
      auto rec = reader.on_body(r.body);
      if (!rec) return std::unexpected(rec.error());
      append(data, rec->data);
    }
    return data;
  }
};

// The input is 13 bytes, a four-byte prefix and nine more. One inner type byte and a 16-byte tag
// make 30, which is the 001e in the header.
TEST(AppRecords, NineByteFrameIsOneThirtyByteRecord) {
  Direction d;
  const Bytes cloak = support::hex("09000000 000102030405060708");
  Bytes wire;
  d.writer.seal(wire, cloak);
  ASSERT_EQ(wire.size(), 5u + 30u);
  EXPECT_EQ(support::to_hex(ByteSpan(wire).first(5)), "170303001e");
  EXPECT_EQ(*d.read(wire), cloak);
}

TEST(AppRecords, LargeWritesAreCutAt16384) {
  for (std::uint16_t id : {suite_aes128_gcm_sha256, suite_aes256_gcm_sha384, suite_chacha20_poly1305_sha256}) {
    SCOPED_TRACE(id);
    Direction d(id);
    // 65539 is 4 * 16384 + 3, so four full records and one of three bytes are expected. Each body
    // is 17 bytes longer than its data: the type byte and the tag.
    Bytes data(65539);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    Bytes wire;
    d.writer.seal(wire, data);
    const auto records = tls_test::split_records(wire);
    ASSERT_EQ(records.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(records[i].body.size(), 16384u + 17u);
    EXPECT_EQ(records[4].body.size(), 3u + 17u);
    EXPECT_EQ(*d.read(wire), data);
  }
}

// All protected records here come from raw, so their sequence numbers run on without a gap. The
// ChangeCipherSpec is plaintext and takes no number; if the reader counted it, the records after
// it would fail to decrypt.
TEST(AppRecords, NonDataRecordsAreDroppedAndTheStreamGoesOn) {
  Direction d;
  Bytes wire;
  d.raw.seal_record(wire, content_handshake, support::hex("04 000005 0000000000"));  // NewSessionTicket
  d.raw.seal_record(wire, content_application_data, as_bytes("ab"));
  d.raw.seal_record(wire, content_alert, support::hex("0100"));  // a protected warning
  d.raw.seal_record(wire, content_application_data, Bytes{});    // empty data
  append(wire, support::hex("1403030001 01"));                   // ChangeCipherSpec
  // The real type is the last nonzero byte of the inner plaintext. Stripping the zeros from the
  // end finds 0x17, which leaves 'c' as the data.
  d.raw.seal_record(wire, 0, support::hex("63 17 00 00"));       // data 'c', its type, zero padding
  Bytes zeros;
  // Here stripping zeros finds no type at all, and the record is expected to be dropped like the
  // others.
  d.raw.seal_record(zeros, 0, Bytes(5, 0));  // inner plaintext of zeros only
  append(wire, zeros);
  d.raw.seal_record(wire, content_application_data, as_bytes("d"));
  auto got = d.read(wire);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, Bytes({'a', 'b', 'c', 'd'}));
}

TEST(AppRecords, KeyUpdateMovesTheReadKeys) {
  for (std::uint8_t requested : {0, 1}) {
    SCOPED_TRACE(int(requested));
    Direction d(suite_aes256_gcm_sha384);
    Bytes wire;
    d.raw.seal_record(wire, content_application_data, as_bytes("old"));
    // A four-byte handshake header with length 1, then the request byte: 0 only announces new
    // keys, 1 also asks the peer to update its own.
    d.raw.seal_record(wire, content_handshake, Bytes{hs_key_update, 0, 0, 1, requested});
    auto records = tls_test::split_records(wire);
    auto before = d.read(tls_test::join({records[0]}));
    ASSERT_TRUE(before);
    // Goes round Direction::read, which returns only data and would lose key_update_requested.
    ASSERT_TRUE(d.reader.on_header(records[1].header));
    auto update = d.reader.on_body(records[1].body);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->key_update_requested, requested == 1);
    EXPECT_TRUE(update->data.empty());

    // The sender moved on too; its next record uses the next secret and sequence 0.
    RecordProtection next(d.suite, crypto::Aead::Direction::Seal, next_traffic_secret(d.suite, d.secret));
    Bytes after;
    next.seal_record(after, content_application_data, as_bytes("new"));
    auto got = d.read(after);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, Bytes({'n', 'e', 'w'}));
  }
}

// The KeyUpdate is sealed under the old keys and the data after it under the next ones. Had only
// one side moved on, "after" would fail to authenticate.
TEST(AppRecords, WriterKeyUpdateMatchesTheReader) {
  Direction d;
  Bytes wire;
  d.writer.seal_key_update(wire);
  d.writer.seal(wire, as_bytes("after"));
  auto got = d.read(wire);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, Bytes({'a', 'f', 't', 'e', 'r'}));
}

TEST(AppRecords, FailuresAndTheirKinds) {
  // These are rejected on the five header bytes alone, before a body is needed. 0x4101 is 16641,
  // one more than the 16384 + 256 that a protected record may hold.
  struct {
    const char* name;
    Bytes header;
    const char* text;
    std::error_code kind;
  } header_cases[] = {
      {"length over 16640", support::hex("1703034101"), "TLS record too large", make_error_code(IoErrc::InvalidData)},
      {"alert", support::hex("1503030002"), "TLS Alert received", std::make_error_code(std::errc::connection_reset)},
      {"handshake record", support::hex("1603030010"), "unexpected TLS content type 22 in application phase",
       make_error_code(IoErrc::InvalidData)},
      {"unknown type", support::hex("1803030010"), "unexpected TLS content type 24 in application phase",
       make_error_code(IoErrc::InvalidData)},
  };
  for (const auto& c : header_cases) {
    SCOPED_TRACE(c.name);
    Direction d;
    auto r = d.reader.on_header(c.header);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(r.error().code, c.kind);
  }
  Direction d;
  EXPECT_TRUE(d.reader.on_header(support::hex("1703034100")));  // 16640 itself is allowed

  Bytes wire;
  d.writer.seal(wire, as_bytes("x"));
  // Flips one bit in the last byte of the record, which belongs to the tag.
  wire.back() ^= 1;
  auto r = d.read(wire);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "AEAD decrypt failed");
  EXPECT_EQ(r.error().code, make_error_code(IoErrc::InvalidData));

  // Three bytes can't even hold the 16-byte tag. The header is accepted, and the body then fails
  // with the same text as a forged record.
  Direction short_record;
  ASSERT_TRUE(short_record.reader.on_header(support::hex("1703030003")));
  Bytes three(3, 0);
  EXPECT_EQ(short_record.reader.on_body(three).error().to_string(), "AEAD decrypt failed");
}

// The first record is sealed with sequence number 0 and the second with 1. A reader that starts at
// the second still expects 0, derives another nonce and must fail.
TEST(AppRecords, SequenceNumbersAdvanceForDroppedRecords) {
  Direction d;
  Bytes wire;
  d.raw.seal_record(wire, content_handshake, support::hex("04 000000"));
  d.raw.seal_record(wire, content_application_data, as_bytes("z"));
  // Reading only the second record means the reader is one behind.
  auto records = tls_test::split_records(wire);
  EXPECT_FALSE(d.read(tls_test::join({records[1]})));
}

}  // namespace
