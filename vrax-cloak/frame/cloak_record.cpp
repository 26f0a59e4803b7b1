#include "vrax-cloak/frame/cloak_record.hpp"

#include <cstring>

namespace vrax::frame {

namespace {

void write_cloak_header(std::uint8_t* out, std::size_t frame_len) {
  out[0] = static_cast<std::uint8_t>(frame_len);
  out[1] = static_cast<std::uint8_t>(frame_len >> 8);
  out[2] = 0;
  out[3] = 0;
}

}  // namespace

std::string RecordError::to_string() const {
  switch (kind) {
    case Kind::TooShort: return "cloak record too short: " + std::to_string(length) + " bytes";
    case Kind::FrameTooLarge: return "VRAX frame too large for cloak record: " + std::to_string(length) + " bytes";
    case Kind::LengthMismatch:
      return "cloak record length mismatch: frame=" + std::to_string(declared_frame) +
             " pad=" + std::to_string(declared_padding) + " actual=" + std::to_string(actual_total);
  }
  return "cloak record error";
}

std::expected<CloakHeader, RecordError> parse_cloak_header(ByteSpan header4) {
  if (header4.size() < cloak_header_len) return std::unexpected(RecordError::too_short(header4.size()));
  const auto frame_len = static_cast<std::uint16_t>(header4[0] | (header4[1] << 8));
  const auto padding_len = static_cast<std::uint16_t>(header4[2] | (header4[3] << 8));
  if (std::size_t{frame_len} + padding_len > max_cloak_frame)
    return std::unexpected(RecordError::frame_too_large(std::size_t{frame_len} + padding_len));
  return CloakHeader{frame_len, padding_len};
}

std::expected<Bytes, RecordError> encode_cloak_record(ByteSpan frame) {
  if (frame.size() > max_cloak_frame) return std::unexpected(RecordError::frame_too_large(frame.size()));
  Bytes out(cloak_header_len + frame.size());
  write_cloak_header(out.data(), frame.size());
  if (!frame.empty()) std::memcpy(out.data() + cloak_header_len, frame.data(), frame.size());
  return out;
}

std::expected<Bytes, CodecError> encode_frame_record(std::uint32_t stream_id, std::uint8_t flags, ByteSpan payload) {
  if (payload.size() > max_record_payload) return std::unexpected(CodecError::payload_too_large(payload.size()));
  // Only the headers are sized up front: the payload is appended, not
  // zero-filled first and then overwritten.
  Bytes out;
  out.reserve(cloak_header_len + mux_header_len + payload.size());
  out.resize(cloak_header_len + mux_header_len);
  write_cloak_header(out.data(), mux_header_len + payload.size());
  write_mux_header(out.data() + cloak_header_len, stream_id, flags, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<ByteSpan, RecordError> decode_cloak_record(ByteSpan record) {
  auto header = parse_cloak_header(record);
  if (!header) return std::unexpected(header.error());
  const std::size_t declared = cloak_header_len + header->frame_len + header->padding_len;
  if (declared != record.size()) {
    RecordError e{RecordError::Kind::LengthMismatch};
    e.declared_frame = header->frame_len;
    e.declared_padding = header->padding_len;
    e.actual_total = record.size();
    return std::unexpected(e);
  }
  return record.subspan(cloak_header_len, header->frame_len);
}

}  // namespace vrax::frame
