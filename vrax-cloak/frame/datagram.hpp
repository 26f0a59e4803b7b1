// Datagram: one UDP datagram on a UDP-association stream: assoc id, address
// (destination going out, source coming back), port, u16 length, payload.
#pragma once

#include <cstdint>
#include <expected>

#include "vrax-cloak/frame/frame_error.hpp"
#include "vrax-core/bytes.hpp"
#include "vrax-core/target_address.hpp"

namespace vrax::frame {

// The largest UDP payload an IPv4 datagram can carry.
inline constexpr std::size_t max_datagram_payload = 65'507;

// Datagram as decoded: `payload` aliases the decoded bytes.
struct Datagram {
  std::uint32_t assoc_id = 0;
  TargetAddress address;
  std::uint16_t port = 0;
  ByteSpan payload;
};

std::expected<Bytes, FrameError> encode_datagram(std::uint32_t assoc_id, const TargetAddress& target,
                                                 std::uint16_t port, ByteSpan payload);
std::expected<Datagram, FrameError> decode_datagram(ByteSpan in);

}  // namespace vrax::frame
