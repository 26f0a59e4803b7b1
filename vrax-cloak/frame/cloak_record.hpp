// Cloak records carry one mux frame each inside the TLS application-data
// stream: frame length F and padding length P (both u16 little-endian, the
// only little-endian integers of the tunnel), the frame, P ignored bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "vrax-cloak/frame/mux_frame.hpp"
#include "vrax-core/bytes.hpp"

namespace vrax::frame {

inline constexpr std::size_t cloak_header_len = 4;
inline constexpr std::size_t max_cloak_frame = 65'535;
// The largest DATA payload whose frame still fits one cloak record.
inline constexpr std::size_t max_record_payload = max_cloak_frame - mux_header_len;

struct RecordError {
  enum class Kind : std::uint8_t { TooShort, FrameTooLarge, LengthMismatch };

  Kind kind;
  std::uint64_t length = 0;  // TooShort, FrameTooLarge
  std::uint32_t declared_frame = 0;
  std::uint32_t declared_padding = 0;
  std::uint64_t actual_total = 0;

  static RecordError too_short(std::uint64_t n) { return {Kind::TooShort, n}; }
  static RecordError frame_too_large(std::uint64_t n) { return {Kind::FrameTooLarge, n}; }

  std::string to_string() const;
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

struct CloakHeader {
  std::uint16_t frame_len;
  std::uint16_t padding_len;
};

// parse_cloak_header refuses F + P of 65,536 or more, which a reader would
// otherwise have to buffer past any record a writer can produce.
std::expected<CloakHeader, RecordError> parse_cloak_header(ByteSpan header4);

// encode_cloak_record builds header and frame in one buffer, padding 0.
std::expected<Bytes, RecordError> encode_cloak_record(ByteSpan frame);

// encode_frame_record builds a cloak record around a mux frame in one
// allocation; the payload must be at most max_record_payload bytes.
std::expected<Bytes, CodecError> encode_frame_record(std::uint32_t stream_id, std::uint8_t flags, ByteSpan payload);

// decode_cloak_record takes one whole record held in memory; the frame
// aliases the input.
std::expected<ByteSpan, RecordError> decode_cloak_record(ByteSpan record);

}  // namespace vrax::frame
