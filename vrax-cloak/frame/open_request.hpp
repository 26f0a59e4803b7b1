// OpenRequest: the payload of an OPEN frame. version 0, command, target,
// port, flags, then the stream's first bytes when flags bit 0x01 is set.
#pragma once

#include <cstdint>
#include <expected>

#include "vrax-cloak/frame/frame_error.hpp"
#include "vrax-core/bytes.hpp"
#include "vrax-core/target_address.hpp"

namespace vrax::frame {

enum class Command : std::uint8_t { Connect = 1, UdpAssociate = 2 };

inline constexpr std::uint8_t open_flag_initial_data = 0x01;
// Early data rides in the OPEN frame; the bound leaves room for the header
// and the longest target inside one cloak record.
inline constexpr std::size_t max_initial_data = 61'440;

struct OpenRequest {
  Command command = Command::Connect;
  TargetAddress target;
  std::uint16_t port = 0;
  std::uint8_t flags = 0;
  Bytes initial_data;

  friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

// set_initial_data keeps flags bit 0x01 in step with the data.
void set_initial_data(OpenRequest& request, Bytes data);

// Checks run in order: flags, initial-data length, then the address.
std::expected<Bytes, FrameError> encode_open_request(Command command, const TargetAddress& target, std::uint16_t port,
                                                     std::uint8_t flags, ByteSpan initial_data);
std::expected<Bytes, FrameError> encode_open_request(const OpenRequest& request);

// decode_open_request is the accepting side's reader.
std::expected<OpenRequest, FrameError> decode_open_request(ByteSpan in);

}  // namespace vrax::frame
