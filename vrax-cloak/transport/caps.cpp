#include "vrax-cloak/transport/caps.hpp"

#include <algorithm>

namespace vrax::transport {

std::expected<void, std::string> check_server_caps(const frame::Caps& server) {
  if (server.version != 0 || (server.flags & caps_flag_base) == 0)
    return std::unexpected("server CAPS violates v0 (version=" + std::to_string(server.version) + ")");
  return {};
}

NegotiatedCaps negotiate(const frame::Caps& ours, const frame::Caps& server) {
  frame::Caps out;
  out.version = std::max(ours.version, server.version);
  out.flags = ours.flags & server.flags;
  out.max_streams = std::min(ours.max_streams, server.max_streams);
  // 0 means "no limit" on either side.
  if (server.max_inflight_bytes == 0) out.max_inflight_bytes = ours.max_inflight_bytes;
  else if (ours.max_inflight_bytes == 0) out.max_inflight_bytes = server.max_inflight_bytes;
  else out.max_inflight_bytes = std::min(ours.max_inflight_bytes, server.max_inflight_bytes);
  out.hop_count = server.hop_count;
  return {out};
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
  std::string operator()(const frame::HeartbeatPing& f) const {
    return "HeartbeatPing { nonce: " + byte_list(f.nonce) + " }";
  }
  std::string operator()(const frame::HeartbeatPong& f) const {
    return "HeartbeatPong { nonce: " + byte_list(f.nonce) + " }";
  }
  std::string operator()(const frame::AssocClose& f) const {
    return "AssocClose { assoc_id: " + std::to_string(f.assoc_id) + ", reason: " + std::to_string(f.reason) + " }";
  }
  std::string operator()(const frame::Stats& f) const { return "Stats { body: " + byte_list(f.body) + " }"; }
  std::string operator()(const frame::Caps& f) const {
    return "Caps { version: " + std::to_string(f.version) + ", flags: " + std::to_string(f.flags) +
           ", max_streams: " + std::to_string(f.max_streams) +
           ", max_inflight_bytes: " + std::to_string(f.max_inflight_bytes) +
           ", hop_count: " + std::to_string(f.hop_count) + " }";
  }
  std::string operator()(const frame::UdpAssocReady& f) const {
    return "UdpAssocReady { assoc_id: " + std::to_string(f.assoc_id) + " }";
  }
};

}  // namespace

std::string debug_control(const frame::ControlFrame& frame) { return std::visit(Renderer{}, frame); }

}  // namespace vrax::transport
