#include "vrax-cloak/tls/app_records.hpp"

#include <algorithm>

namespace vrax::tls {

namespace {

std::unexpected<IoError> invalid(std::string text) {
  return std::unexpected(io_error(make_error_code(IoErrc::InvalidData), std::move(text)));
}

}  // namespace

AppRecordReader::AppRecordReader(const CipherSuite& suite, ByteSpan server_traffic_secret)
    : keys_(suite, crypto::Aead::Direction::Open, server_traffic_secret) {}

std::expected<std::size_t, IoError> AppRecordReader::on_header(ByteSpan header) {
  std::copy_n(header.begin(), record_header_len, header_.begin());
  const std::uint8_t type = header[0];
  const std::size_t len = load_be16(header, 3);
  if (len > max_ciphertext_len) return invalid("TLS record too large");
  if (type == content_alert)
    return std::unexpected(io_error(std::make_error_code(std::errc::connection_reset), "TLS Alert received"));
  if (type != content_change_cipher_spec && type != content_application_data)
    return invalid("unexpected TLS content type " + std::to_string(type) + " in application phase");
  return len;
}

std::expected<AppRecordReader::Record, IoError> AppRecordReader::on_body(std::span<std::uint8_t> body) {
  if (header_[0] == content_change_cipher_spec) return Record{};
  auto inner = keys_.open_record(header_, body);
  if (!inner) return invalid("AEAD decrypt failed");
  if (inner->type == content_application_data) return Record{inner->content};
  if (inner->type != content_handshake) return Record{};

  // A standard server may rotate its keys at any time (RFC 8446 section
  // 4.6.3); ignoring that would fail the next record and every stream on it.
  bool update = false;
  bool requested = false;
  ByteReader r(inner->content);
  while (r.remaining() >= 4) {
    const std::uint8_t type = *r.u8();
    auto msg = r.prefixed24();
    if (!msg) break;
    if (type == hs_key_update && msg->size() == 1 && (*msg)[0] <= 1) {
      update = true;
      requested = requested || (*msg)[0] == 1;
    }
  }
  if (update) keys_.update_traffic_secret();
  return Record{{}, requested};
}

AppRecordWriter::AppRecordWriter(const CipherSuite& suite, ByteSpan client_traffic_secret)
    : keys_(suite, crypto::Aead::Direction::Seal, client_traffic_secret) {}

std::size_t AppRecordWriter::sealed_size(std::size_t data_len) {
  const std::size_t records = (data_len + max_plaintext_len - 1) / max_plaintext_len;
  return data_len + records * RecordProtection::sealed_size(0);
}

void AppRecordWriter::seal(std::span<std::uint8_t> out, ByteSpan data) {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), max_plaintext_len);
    keys_.seal_record(out, content_application_data, data.first(n));
    out = out.subspan(RecordProtection::sealed_size(n));
    data = data.subspan(n);
  }
}

void AppRecordWriter::seal(Bytes& out, ByteSpan data) {
  const std::size_t start = out.size();
  out.resize(start + sealed_size(data.size()));
  seal(std::span(out).subspan(start), data);
}

void AppRecordWriter::seal_key_update(std::span<std::uint8_t> out) {
  static constexpr std::uint8_t key_update[] = {hs_key_update, 0, 0, 1, 0};
  keys_.seal_record(out, content_handshake, key_update);
  keys_.update_traffic_secret();
}

void AppRecordWriter::seal_key_update(Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + key_update_size);
  seal_key_update(std::span(out).subspan(start));
}

void AppRecordWriter::seal_handshake(Bytes& out, ByteSpan message) {
  keys_.seal_record(out, content_handshake, message);
}

}  // namespace vrax::tls
