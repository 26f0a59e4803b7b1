#include "vrax-cloak/transport/auth_record.hpp"

#include <algorithm>

namespace vrax::transport {

AuthRecordBytes build_auth_record(const crypto::Uuid& id, std::uint64_t unix_seconds) {
  AuthRecordBytes out{};
  out[0] = auth_record_version;
  std::copy(id.begin(), id.end(), out.begin() + 1);
  for (std::size_t i = 0; i < 8; ++i) out[17 + i] = static_cast<std::uint8_t>(unix_seconds >> (8 * i));
  out[25] = 0;
  return out;
}

void apply_mask(AuthRecordBytes& record, ByteSpan mask) {
  for (std::size_t i = 0; i < record.size() && i < mask.size(); ++i) record[i] ^= mask[i];
}

std::string AuthRecordError::to_string() const {
  switch (kind) {
    case Kind::Length: return "authentication record has " + std::to_string(value) + " bytes, expected 26";
    case Kind::Version: return "unsupported authentication record version " + std::to_string(value);
  }
  return "invalid authentication record";
}

std::expected<AuthRecord, AuthRecordError> parse_auth_record(ByteSpan record) {
  if (record.size() != auth_record_len)
    return std::unexpected(AuthRecordError{AuthRecordError::Kind::Length, record.size()});
  if (record[0] != auth_record_version)
    return std::unexpected(AuthRecordError{AuthRecordError::Kind::Version, record[0]});
  AuthRecord out;
  std::copy_n(record.begin() + 1, out.id.size(), out.id.begin());
  for (std::size_t i = 0; i < 8; ++i) out.unix_seconds |= std::uint64_t{record[17 + i]} << (8 * i);
  out.padding_len = record[25];
  return out;
}

}  // namespace vrax::transport
