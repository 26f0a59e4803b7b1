#include "vrax-routing/game/payload_signature.hpp"

namespace vrax::game {

namespace {
constexpr std::size_t stun_header_length = 20;
}

bool is_stun_message(ByteSpan payload) {
  if (payload.size() < stun_header_length) return false;
  if (payload[0] >= 64) return false;
  const std::size_t length = load_be16(payload, 2);
  if (length % 4 != 0 || stun_header_length + length > payload.size()) return false;
  return load_be32(payload, 4) == stun_magic_cookie;
}

bool is_dtls_record(ByteSpan payload) {
  if (payload.size() < 3) return false;
  const bool content_type = payload[0] >= 20 && payload[0] <= 23;
  return content_type && payload[1] == 0xFE && (payload[2] == 0xFD || payload[2] == 0xFF);
}

}  // namespace vrax::game
