#include "vrax-cloak/frame/control_frame.hpp"

namespace vrax::frame {

namespace {

struct Encoder {
  Bytes operator()(const HeartbeatPing& f) const { return with_nonce(control_op::heartbeat_ping, f.nonce); }
  Bytes operator()(const HeartbeatPong& f) const { return with_nonce(control_op::heartbeat_pong, f.nonce); }
  Bytes operator()(const AssocClose& f) const {
    Bytes out;
    out.reserve(6);
    out.push_back(control_op::assoc_close);
    append_be32(out, f.assoc_id);
    out.push_back(f.reason);
    return out;
  }
  Bytes operator()(const Stats& f) const {
    Bytes out;
    out.reserve(1 + f.body.size());
    out.push_back(control_op::stats);
    append(out, f.body);
    return out;
  }
  Bytes operator()(const Caps& f) const {
    Bytes out;
    out.reserve(16);
    out.push_back(control_op::caps);
    append_be32(out, f.version);
    append_be32(out, f.flags);
    append_be16(out, f.max_streams);
    append_be32(out, f.max_inflight_bytes);
    out.push_back(f.hop_count);
    return out;
  }
  Bytes operator()(const UdpAssocReady& f) const {
    Bytes out;
    out.reserve(5);
    out.push_back(control_op::udp_assoc_ready);
    append_be32(out, f.assoc_id);
    return out;
  }

  static Bytes with_nonce(std::uint8_t op, const std::array<std::uint8_t, 4>& nonce) {
    return Bytes{op, nonce[0], nonce[1], nonce[2], nonce[3]};
  }
};

std::array<std::uint8_t, 4> nonce_at_1(ByteSpan in) { return {in[1], in[2], in[3], in[4]}; }

// exact_size maps a fixed-size op's length to Truncated / TrailingBytes.
std::expected<void, FrameError> exact_size(ByteSpan in, std::size_t want) {
  if (in.size() < want) return std::unexpected(FrameError{FrameError::Kind::Truncated});
  if (in.size() > want) return std::unexpected(FrameError{FrameError::Kind::TrailingBytes});
  return {};
}

}  // namespace

std::expected<Bytes, FrameError> encode_control(const ControlFrame& frame) {
  if (const auto* stats = std::get_if<Stats>(&frame); stats && stats->body.size() >= max_control_frame)
    return std::unexpected(FrameError{FrameError::Kind::ControlFrameTooLarge, stats->body.size() + 1});
  return std::visit(Encoder{}, frame);
}

std::expected<ControlFrame, FrameError> decode_control(ByteSpan in) {
  if (in.size() > max_control_frame)
    return std::unexpected(FrameError{FrameError::Kind::ControlFrameTooLarge, in.size()});
  if (in.empty()) return std::unexpected(FrameError{FrameError::Kind::Empty});

  switch (in[0]) {
    case control_op::heartbeat_ping:
      if (auto ok = exact_size(in, 5); !ok) return std::unexpected(ok.error());
      return HeartbeatPing{nonce_at_1(in)};
    case control_op::heartbeat_pong:
      if (auto ok = exact_size(in, 5); !ok) return std::unexpected(ok.error());
      return HeartbeatPong{nonce_at_1(in)};
    case control_op::assoc_close:
      if (auto ok = exact_size(in, 6); !ok) return std::unexpected(ok.error());
      return AssocClose{load_be32(in, 1), in[5]};
    case control_op::stats: return Stats{Bytes(in.begin() + 1, in.end())};
    case control_op::caps: {
      if (in.size() < 15) return std::unexpected(FrameError{FrameError::Kind::Truncated});
      if (in.size() > 16) return std::unexpected(FrameError{FrameError::Kind::TrailingBytes});
      const std::uint8_t hop_count = in.size() == 16 ? in[15] : 1;
      return Caps{load_be32(in, 1), load_be32(in, 5), load_be16(in, 9), load_be32(in, 11), hop_count};
    }
    case control_op::udp_assoc_ready:
      if (auto ok = exact_size(in, 5); !ok) return std::unexpected(ok.error());
      return UdpAssocReady{load_be32(in, 1)};
    default: return std::unexpected(FrameError{FrameError::Kind::UnknownControlOp, in[0]});
  }
}

namespace {

std::string byte_list(ByteSpan b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  return out + "]";
}

struct Renderer {
  StatsBody stats;

  std::string operator()(const HeartbeatPing& f) const { return "HeartbeatPing { nonce: " + byte_list(f.nonce) + " }"; }
  std::string operator()(const HeartbeatPong& f) const { return "HeartbeatPong { nonce: " + byte_list(f.nonce) + " }"; }
  std::string operator()(const AssocClose& f) const {
    return "AssocClose { assoc_id: " + std::to_string(f.assoc_id) + ", reason: " + std::to_string(f.reason) + " }";
  }
  std::string operator()(const Stats& f) const {
    if (stats == StatsBody::Length) return "Stats { body: " + std::to_string(f.body.size()) + " bytes }";
    return "Stats { body: " + byte_list(f.body) + " }";
  }
  std::string operator()(const Caps& f) const {
    return "Caps { version: " + std::to_string(f.version) + ", flags: " + std::to_string(f.flags) +
           ", max_streams: " + std::to_string(f.max_streams) +
           ", max_inflight_bytes: " + std::to_string(f.max_inflight_bytes) +
           ", hop_count: " + std::to_string(f.hop_count) + " }";
  }
  std::string operator()(const UdpAssocReady& f) const {
    return "UdpAssocReady { assoc_id: " + std::to_string(f.assoc_id) + " }";
  }
};

}  // namespace

std::string debug_control(const ControlFrame& frame, StatsBody stats) { return std::visit(Renderer{stats}, frame); }

}  // namespace vrax::frame
