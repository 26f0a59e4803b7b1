// The authentication record: the client's first application data, naming
// its identity and the time, masked with a value exported from the TLS
// session so that it is useless outside that session.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "vrax-core/bytes.hpp"
#include "vrax-crypto/uuid.hpp"

namespace vrax::transport {

inline constexpr std::size_t auth_record_len = 26;
inline constexpr std::uint8_t auth_record_version = 1;

using AuthRecordBytes = std::array<std::uint8_t, auth_record_len>;

// build_auth_record: version, uuid, little-endian seconds, no padding; unmasked.
AuthRecordBytes build_auth_record(const crypto::Uuid& id, std::uint64_t unix_seconds);

// apply_mask XORs the record with the first 26 bytes of `mask` (at least 26).
void apply_mask(AuthRecordBytes& record, ByteSpan mask);

struct AuthRecord {
  crypto::Uuid id{};
  std::uint64_t unix_seconds = 0;
  std::uint8_t padding_len = 0;  // bytes that follow the record, unmasked, to skip
};

struct AuthRecordError {
  enum class Kind : std::uint8_t { Length, Version };
  Kind kind;
  std::uint64_t value = 0;  // the length or the version byte

  std::string to_string() const;
};

// parse_auth_record reads an unmasked record of exactly 26 bytes.
std::expected<AuthRecord, AuthRecordError> parse_auth_record(ByteSpan record);

}  // namespace vrax::transport
