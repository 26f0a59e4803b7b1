// The capability exchange that opens every tunnel connection: what this
// client offers, the checks on what the server offers, and the agreed result.
#pragma once

#include <expected>
#include <string>

#include "vrax-cloak/frame/control_frame.hpp"

namespace vrax::transport {

// caps_flag_base: a v0 server must set it. connect_confirmation: the server
// answers every Connect open once the target is reached.
inline constexpr std::uint32_t caps_flag_base = 0x01;
inline constexpr std::uint32_t caps_flag_connect_confirmation = 0x20;

inline constexpr frame::Caps client_caps{0, 0x2f, 64, 0x40000, 1};

// check_server_caps: nothing, or the text that ends the establishment.
std::expected<void, std::string> check_server_caps(const frame::Caps& server);

struct NegotiatedCaps {
  frame::Caps caps;
  bool connect_confirmation() const { return (caps.flags & caps_flag_connect_confirmation) != 0; }
  friend bool operator==(const NegotiatedCaps&, const NegotiatedCaps&) = default;
};

NegotiatedCaps negotiate(const frame::Caps& ours, const frame::Caps& server);

}  // namespace vrax::transport
