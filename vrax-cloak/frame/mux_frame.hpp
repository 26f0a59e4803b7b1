// Mux frames: a 9-byte header (stream id, flags, payload length; all
// big-endian) and the payload. Stream 0 is the connection's control stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "vrax-cloak/frame/frame_error.hpp"
#include "vrax-core/bytes.hpp"

namespace vrax::frame {

inline constexpr std::size_t mux_header_len = 9;
// The codec's own bound; the cloak record bounds the whole frame tighter.
inline constexpr std::size_t max_mux_payload = 65'535;

namespace flag {
inline constexpr std::uint8_t data = 0x01;
inline constexpr std::uint8_t open = 0x02;
inline constexpr std::uint8_t fin = 0x04;
inline constexpr std::uint8_t reset = 0x08;
}  // namespace flag

// MuxFrame: a parsed frame; `payload` aliases the parsed bytes.
struct MuxFrame {
  std::uint32_t stream_id;
  std::uint8_t flags;
  ByteSpan payload;
};

// MuxHeader: the header's fields; `length` is the declared payload length.
struct MuxHeader {
  std::uint32_t stream_id;
  std::uint8_t flags;
  std::uint32_t length;
};

// read_mux_header reads the fields of in[0..9]; the caller checked the size.
MuxHeader read_mux_header(ByteSpan in);

// write_mux_header puts the 9 header bytes at out[0..9].
void write_mux_header(std::uint8_t* out, std::uint32_t stream_id, std::uint8_t flags, std::uint32_t length);

std::expected<Bytes, CodecError> encode_mux_frame(std::uint32_t stream_id, std::uint8_t flags, ByteSpan payload);
// parse_mux_frame takes one whole frame held in memory; a frame read from
// the record stream goes through MuxFrameParser instead.
std::expected<MuxFrame, MuxError> parse_mux_frame(ByteSpan in);

}  // namespace vrax::frame
