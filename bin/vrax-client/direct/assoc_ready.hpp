// The first message of a UDP association stream: the server's UdpAssocReady
// with the association's id, or why the association never came up. The SOCKS
// server and TUN mode's UDP flows both wait for it and word the failures
// their own way.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>

#include "vrax-cloak/frame/control_frame.hpp"
#include "vrax-cloak/frame/frame_error.hpp"
#include "vrax-cloak/mux/mux.hpp"

namespace vrax::inbound {

struct AssocReadyFailure {
  enum class Kind : std::uint8_t {
    StreamClosed,       // the stream ended, was reset or its connection went first
    Undecodable,        // decode_error says why
    UnexpectedControl,  // control holds what came instead
  };
  Kind kind = Kind::StreamClosed;
  frame::FrameError decode_error{};
  frame::ControlFrame control{};
};

// read_assoc_ready reads the stream's first message and expects
// UdpAssocReady; it has no deadline of its own (race it against one). A
// cancelled read counts as StreamClosed.
asio::awaitable<std::expected<std::uint32_t, AssocReadyFailure>> read_assoc_ready(mux::Stream& stream);

}  // namespace vrax::inbound
