// Recognising realtime media by a flow's first payload: STUN (RFC 8489,
// section 5) and DTLS records (RFC 9147, section 4). Pure; never reads past
// the span.
#pragma once

#include "vrax-core/bytes.hpp"

namespace vrax::game {

inline constexpr std::uint32_t stun_magic_cookie = 0x2112A442;

// is_stun_message: a 20-byte header whose first two bits are zero, whose
// length is a multiple of 4 that fits the payload, and the magic cookie.
bool is_stun_message(ByteSpan payload);

// is_dtls_record: a content type 20 to 23, then version byte 0xFE and
// 0xFD (DTLS 1.2) or 0xFF (DTLS 1.0).
bool is_dtls_record(ByteSpan payload);

}  // namespace vrax::game
