// Wire form of TargetAddress: a type byte (1 IPv4, 3 domain, 4 IPv6) and the
// address; the port is not part of it.
#pragma once

#include <expected>

#include "vrax-cloak/frame/frame_error.hpp"
#include "vrax-core/bytes.hpp"
#include "vrax-core/target_address.hpp"

namespace vrax::frame {

inline constexpr std::uint8_t address_type_ipv4 = 0x01;
inline constexpr std::uint8_t address_type_domain = 0x03;
inline constexpr std::uint8_t address_type_ipv6 = 0x04;

// check_target_address reports what encode_target_address would refuse.
std::expected<void, FrameError> check_target_address(const TargetAddress& address);
std::size_t encoded_target_address_len(const TargetAddress& address);
// append_target_address expects an address that check_target_address accepted.
void append_target_address(Bytes& out, const TargetAddress& address);

std::expected<TargetAddress, FrameError> read_target_address(ByteReader& in);

}  // namespace vrax::frame
