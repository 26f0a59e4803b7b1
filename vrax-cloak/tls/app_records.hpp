// Application-data records after the handshake, as sans-I/O pieces: the
// reader checks and opens what the server sends, the writer seals what we
// send. The driver does the socket I/O around them.
#pragma once

#include <expected>

#include "vrax-cloak/tls/record_protection.hpp"
#include "vrax-core/io_error.hpp"

namespace vrax::tls {

inline constexpr std::uint8_t hs_key_update = 24;

class AppRecordReader {
 public:
  AppRecordReader(const CipherSuite& suite, ByteSpan server_traffic_secret);

  // on_header returns the body length to read for this record.
  std::expected<std::size_t, IoError> on_header(ByteSpan header);

  struct Record {
    std::span<std::uint8_t> data;       // application data, aliases the body; may be empty
    bool key_update_requested = false;  // the server asked us to update our keys
  };
  // on_body opens the record in place. Handshake messages are dropped, except
  // a KeyUpdate, which moves the read side to the next keys.
  std::expected<Record, IoError> on_body(std::span<std::uint8_t> body);

 private:
  RecordProtection keys_;
  std::array<std::uint8_t, record_header_len> header_{};
};

class AppRecordWriter {
 public:
  AppRecordWriter(const CipherSuite& suite, ByteSpan client_traffic_secret);

  // sealed_size: the bytes seal() writes for `data_len` bytes of data.
  static std::size_t sealed_size(std::size_t data_len);
  // seal writes `data` as records of at most 16,384 plaintext bytes at the
  // start of `out` (sealed_size(data.size()) bytes). Writing into a buffer
  // the caller keeps saves clearing it for every record.
  void seal(std::span<std::uint8_t> out, ByteSpan data);
  // This one appends the records to `out`.
  void seal(Bytes& out, ByteSpan data);

  static constexpr std::size_t key_update_size = RecordProtection::sealed_size(5);
  // seal_key_update writes a KeyUpdate (update_not_requested) sealed with the
  // current keys, then moves to the next keys.
  void seal_key_update(std::span<std::uint8_t> out);
  void seal_key_update(Bytes& out);
  // seal_handshake appends one record carrying a post-handshake message.
  void seal_handshake(Bytes& out, ByteSpan message);

 private:
  RecordProtection keys_;
};

}  // namespace vrax::tls
