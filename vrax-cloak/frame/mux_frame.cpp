#include "vrax-cloak/frame/mux_frame.hpp"

#include <cstring>

namespace vrax::frame {

void write_mux_header(std::uint8_t* out, std::uint32_t stream_id, std::uint8_t flags, std::uint32_t length) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(stream_id >> (24 - 8 * i));
  out[4] = flags;
  for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
}

std::expected<Bytes, CodecError> encode_mux_frame(std::uint32_t stream_id, std::uint8_t flags, ByteSpan payload) {
  if (payload.size() > max_mux_payload) return std::unexpected(CodecError::payload_too_large(payload.size()));
  Bytes out(mux_header_len + payload.size());
  write_mux_header(out.data(), stream_id, flags, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + mux_header_len, payload.data(), payload.size());
  return out;
}

MuxHeader read_mux_header(ByteSpan in) { return {load_be32(in, 0), in[4], load_be32(in, 5)}; }

std::expected<MuxFrame, MuxError> parse_mux_frame(ByteSpan in) {
  if (in.size() < mux_header_len) return std::unexpected(MuxError::short_frame());
  const auto header = read_mux_header(in);
  if (in.size() - mux_header_len != header.length) return std::unexpected(MuxError::length_mismatch());
  return MuxFrame{header.stream_id, header.flags, in.subspan(mux_header_len)};
}

}  // namespace vrax::frame
