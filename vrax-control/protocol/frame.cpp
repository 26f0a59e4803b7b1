#include "vrax-control/protocol/frame.hpp"

#include <limits>

namespace vrax::control {

std::optional<std::uint32_t> decode_frame_length(const std::uint8_t (&prefix)[4]) {
  const std::uint32_t len = std::uint32_t{prefix[0]} | (std::uint32_t{prefix[1]} << 8) |
                            (std::uint32_t{prefix[2]} << 16) | (std::uint32_t{prefix[3]} << 24);
  if (len > max_request_len) return std::nullopt;
  return len;
}

std::optional<Bytes> encode_frame(std::string_view body) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto len = static_cast<std::uint32_t>(body.size());
  Bytes out;
  out.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
  append(out, as_bytes(body));
  return out;
}

}  // namespace vrax::control
