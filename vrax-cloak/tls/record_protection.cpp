#include "vrax-cloak/tls/record_protection.hpp"

namespace vrax::tls {

RecordProtection::RecordProtection(const CipherSuite& suite, crypto::Aead::Direction dir, ByteSpan traffic_secret)
    : suite_(suite), dir_(dir) {
  install(traffic_secret);
}

void RecordProtection::install(ByteSpan traffic_secret) {
  secret_.assign(traffic_secret.begin(), traffic_secret.end());
  const TrafficKey tk = derive_traffic_key(suite_, secret_);
  iv_ = tk.iv;
  aead_.emplace(suite_.aead, dir_, tk.key);
  seq_ = 0;
}

void RecordProtection::update_traffic_secret() {
  const Bytes next = next_traffic_secret(suite_, secret_);
  install(next);
}

std::array<std::uint8_t, 12> RecordProtection::nonce() const {
  auto n = iv_;
  for (int i = 0; i < 8; ++i) n[11 - static_cast<std::size_t>(i)] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  return n;
}

void RecordProtection::seal_record(std::span<std::uint8_t> out, std::uint8_t type, ByteSpan plaintext) {
  const std::size_t body_len = plaintext.size() + 1 + crypto::aead_tag_size;
  std::uint8_t* rec = out.data();
  rec[0] = content_application_data;
  rec[1] = 0x03;
  rec[2] = 0x03;
  rec[3] = static_cast<std::uint8_t>(body_len >> 8);
  rec[4] = static_cast<std::uint8_t>(body_len);
  std::uint8_t* body = rec + record_header_len;
  if (!plaintext.empty()) std::copy(plaintext.begin(), plaintext.end(), body);
  body[plaintext.size()] = type;
  const auto n = nonce();
  aead_->seal(n, ByteSpan(rec, record_header_len), std::span(body, plaintext.size() + 1),
              std::span<std::uint8_t, crypto::aead_tag_size>(body + plaintext.size() + 1, crypto::aead_tag_size));
  ++seq_;
}

void RecordProtection::seal_record(Bytes& out, std::uint8_t type, ByteSpan plaintext) {
  const std::size_t start = out.size();
  out.resize(start + sealed_size(plaintext.size()));
  seal_record(std::span(out).subspan(start), type, plaintext);
}

std::optional<InnerPlaintext> RecordProtection::open_record(ByteSpan header, std::span<std::uint8_t> body) {
  if (body.size() < crypto::aead_tag_size) {
    ++seq_;
    return std::nullopt;
  }
  const auto n = nonce();
  ++seq_;
  const std::size_t text_len = body.size() - crypto::aead_tag_size;
  std::span<const std::uint8_t, crypto::aead_tag_size> tag(body.data() + text_len, crypto::aead_tag_size);
  if (!aead_->open(n, header, body.first(text_len), tag)) return std::nullopt;
  std::size_t end = text_len;
  while (end > 0 && body[end - 1] == 0) --end;
  if (end == 0) return InnerPlaintext{0, body.first(0)};
  return InnerPlaintext{body[end - 1], body.first(end - 1)};
}

}  // namespace vrax::tls
