// ControlFrame: one message on stream 0 (and the first message of a UDP
// association stream). The first byte is the operation code.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "vrax-cloak/frame/frame_error.hpp"
#include "vrax-core/bytes.hpp"

namespace vrax::frame {

// Nothing legitimate on the control channel comes near this; the cap keeps
// a peer from parking large buffers in the control inbox.
inline constexpr std::size_t max_control_frame = 4'096;

namespace control_op {
inline constexpr std::uint8_t heartbeat_ping = 0x10;
inline constexpr std::uint8_t heartbeat_pong = 0x11;
inline constexpr std::uint8_t assoc_close = 0x30;
inline constexpr std::uint8_t stats = 0x40;
inline constexpr std::uint8_t caps = 0x50;
inline constexpr std::uint8_t udp_assoc_ready = 0x51;
}  // namespace control_op

struct HeartbeatPing {
  std::array<std::uint8_t, 4> nonce{};
  friend bool operator==(const HeartbeatPing&, const HeartbeatPing&) = default;
};
struct HeartbeatPong {
  std::array<std::uint8_t, 4> nonce{};
  friend bool operator==(const HeartbeatPong&, const HeartbeatPong&) = default;
};
struct AssocClose {
  std::uint32_t assoc_id = 0;
  std::uint8_t reason = 0;
  friend bool operator==(const AssocClose&, const AssocClose&) = default;
};
struct Stats {
  Bytes body;
  friend bool operator==(const Stats&, const Stats&) = default;
};
// Caps: wire order is version, flags, max_streams (u16), max_inflight_bytes.
struct Caps {
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::uint16_t max_streams = 0;
  std::uint32_t max_inflight_bytes = 0;
  std::uint8_t hop_count = 1;
  friend bool operator==(const Caps&, const Caps&) = default;
};
struct UdpAssocReady {
  std::uint32_t assoc_id = 0;
  friend bool operator==(const UdpAssocReady&, const UdpAssocReady&) = default;
};

using ControlFrame = std::variant<HeartbeatPing, HeartbeatPong, AssocClose, Stats, Caps, UdpAssocReady>;

std::expected<Bytes, FrameError> encode_control(const ControlFrame& frame);
std::expected<ControlFrame, FrameError> decode_control(ByteSpan in);

// StatsBody: how debug_control shows a Stats body. The tunnel establishment's
// messages list its bytes; the UDP association's give only its length.
enum class StatsBody { List, Length };

// debug_control renders a control frame for messages, e.g.
// HeartbeatPing { nonce: [0, 0, 0, 1] }.
std::string debug_control(const ControlFrame& frame, StatsBody stats = StatsBody::List);

}  // namespace vrax::frame
