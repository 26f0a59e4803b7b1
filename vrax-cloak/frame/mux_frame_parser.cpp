#include "vrax-cloak/frame/mux_frame_parser.hpp"

#include <algorithm>
#include <utility>

namespace vrax::frame {

std::size_t MuxFrameParser::need() const {
  switch (phase_) {
    case Phase::CloakHeader: return cloak_header_len - head_have_;
    case Phase::MuxHeader: return cloak_header_len + mux_header_len - head_have_;
    case Phase::Payload: return payload_len_ - frame_.payload.size();
    case Phase::Padding: return padding_left_;
    case Phase::Done: break;
  }
  return 0;
}

std::expected<std::size_t, MuxError> MuxFrameParser::put(ByteSpan in) {
  std::size_t used = 0;
  while (phase_ != Phase::Done && used < in.size()) {
    const std::size_t n = std::min(need(), in.size() - used);
    const ByteSpan piece = in.subspan(used, n);
    used += n;
    switch (phase_) {
      case Phase::CloakHeader:
      case Phase::MuxHeader:
        std::copy(piece.begin(), piece.end(), head_ + head_have_);
        head_have_ += n;
        if (need() == 0) {
          auto ok = phase_ == Phase::CloakHeader ? finish_cloak_header() : finish_mux_header();
          if (!ok) return std::unexpected(std::move(ok.error()));
        }
        break;
      case Phase::Payload:
        if (frame_.payload.empty()) frame_.payload.reserve(payload_len_);
        frame_.payload.insert(frame_.payload.end(), piece.begin(), piece.end());
        if (need() == 0) after_payload();
        break;
      case Phase::Padding:
        padding_left_ -= n;
        if (padding_left_ == 0) phase_ = Phase::Done;
        break;
      case Phase::Done: break;
    }
  }
  return used;
}

std::expected<void, MuxError> MuxFrameParser::put_payload(Bytes payload) {
  if (!takes_whole_payload() || payload.size() != payload_len_) return std::unexpected(MuxError::length_mismatch());
  frame_.payload = std::move(payload);
  after_payload();
  return {};
}

std::expected<void, MuxError> MuxFrameParser::finish_cloak_header() {
  auto header = parse_cloak_header(ByteSpan(head_, cloak_header_len));
  if (!header) return std::unexpected(MuxError::transport("record framing: " + header.error().to_string()));
  if (header->frame_len < mux_header_len) return std::unexpected(MuxError::short_frame());
  cloak_ = *header;
  phase_ = Phase::MuxHeader;
  return {};
}

std::expected<void, MuxError> MuxFrameParser::finish_mux_header() {
  const auto header = read_mux_header(ByteSpan(head_ + cloak_header_len, mux_header_len));
  if (header.length != cloak_.frame_len - mux_header_len) return std::unexpected(MuxError::length_mismatch());
  frame_.stream_id = header.stream_id;
  frame_.flags = header.flags;
  payload_len_ = header.length;
  padding_left_ = cloak_.padding_len;
  phase_ = Phase::Payload;
  if (payload_len_ == 0) after_payload();
  return {};
}

void MuxFrameParser::after_payload() { phase_ = padding_left_ == 0 ? Phase::Done : Phase::Padding; }

OwnedMuxFrame MuxFrameParser::take() {
  OwnedMuxFrame out = std::move(frame_);
  frame_ = {};
  head_have_ = 0;
  payload_len_ = 0;
  padding_left_ = 0;
  phase_ = Phase::CloakHeader;
  return out;
}

}  // namespace vrax::frame
