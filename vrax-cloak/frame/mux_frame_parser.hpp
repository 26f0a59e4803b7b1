// MuxFrameParser: reads mux frames out of the cloak-record byte stream, one
// record at a time, from whatever pieces the bytes arrive in. It does no I/O:
// put() takes bytes and says how many it used; need() says how many the
// current field still lacks, so a reader that can only read exact counts
// never asks for a byte the peer has not sent.
//
//   record  = frame-len:u16le padding-len:u16le frame padding
//   frame   = stream-id:u32be flags:u8 length:u32be payload   (length = frame-len - 9)
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "vrax-cloak/frame/cloak_record.hpp"
#include "vrax-cloak/frame/frame_error.hpp"
#include "vrax-cloak/frame/mux_frame.hpp"
#include "vrax-core/bytes.hpp"

namespace vrax::frame {

// OwnedMuxFrame: a parsed frame that owns its payload.
struct OwnedMuxFrame {
  std::uint32_t stream_id = 0;
  std::uint8_t flags = 0;
  Bytes payload;
};

class MuxFrameParser {
 public:
  enum class Phase : std::uint8_t { CloakHeader, MuxHeader, Payload, Padding, Done };

  // put consumes bytes up to the end of the current record and no further.
  // After an error the parser is spent: the stream cannot be resynchronised.
  std::expected<std::size_t, MuxError> put(ByteSpan in);

  // put_payload hands over the whole payload in one buffer, without a copy;
  // only in Phase::Payload before any of it arrived (see takes_whole_payload).
  std::expected<void, MuxError> put_payload(Bytes payload);
  bool takes_whole_payload() const { return phase_ == Phase::Payload && frame_.payload.empty(); }

  Phase phase() const { return phase_; }
  // need: bytes missing from the current field; 0 once a frame is done.
  std::size_t need() const;
  bool done() const { return phase_ == Phase::Done; }
  // take returns the finished frame and starts on the next record.
  OwnedMuxFrame take();

 private:
  std::expected<void, MuxError> finish_cloak_header();
  std::expected<void, MuxError> finish_mux_header();
  void after_payload();

  Phase phase_ = Phase::CloakHeader;
  std::uint8_t head_[cloak_header_len + mux_header_len] = {};
  std::size_t head_have_ = 0;
  CloakHeader cloak_{};
  OwnedMuxFrame frame_;
  std::size_t payload_len_ = 0;
  std::size_t padding_left_ = 0;
};

}  // namespace vrax::frame
