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

}  // namespace vrax::transport
