#include "vrax-cloak/frame/frame_error.hpp"

namespace vrax::frame {

namespace {

std::string hex_byte(std::uint64_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "0x";
  out += digits[(v >> 4) & 0xf];
  out += digits[v & 0xf];
  return out;
}

}  // namespace

std::string FrameError::to_string() const {
  switch (kind) {
    case Kind::Empty: return "empty KRDGP payload";
    case Kind::Truncated: return "truncated KRDGP payload";
    case Kind::UnsupportedVersion: return "unsupported KRDGP version " + std::to_string(value);
    case Kind::UnknownCommand: return "unknown KRDGP command " + hex_byte(value);
    case Kind::UnknownAddressType: return "unknown KRDGP address type " + hex_byte(value);
    case Kind::UnknownControlOp: return "unknown KRDGP control op " + hex_byte(value);
    case Kind::InvalidDomainLength: return "invalid KRDGP domain length";
    case Kind::InvalidDomain: return "invalid KRDGP domain";
    case Kind::ReservedFlags: return "reserved KRDGP flags set: " + hex_byte(value);
    case Kind::InitialDataTooLarge: return "KRDGP initial_data too large: " + std::to_string(value);
    case Kind::DatagramPayloadTooLarge: return "KRDGP datagram payload too large: " + std::to_string(value);
    case Kind::ControlFrameTooLarge: return "KRDGP control frame too large: " + std::to_string(value);
    case Kind::TrailingBytes: return "unexpected trailing KRDGP bytes";
  }
  return "unknown KRDGP error";
}

std::string FrameError::debug_string() const {
  const auto with = [this](const char* name) { return std::string(name) + "(" + std::to_string(value) + ")"; };
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::Truncated: return "Truncated";
    case Kind::UnsupportedVersion: return with("UnsupportedVersion");
    case Kind::UnknownCommand: return with("UnknownCommand");
    case Kind::UnknownAddressType: return with("UnknownAddressType");
    case Kind::UnknownControlOp: return with("UnknownControlOp");
    case Kind::InvalidDomainLength: return "InvalidDomainLength";
    case Kind::InvalidDomain: return "InvalidDomain";
    case Kind::ReservedFlags: return with("ReservedFlags");
    case Kind::InitialDataTooLarge: return with("InitialDataTooLarge");
    case Kind::DatagramPayloadTooLarge: return with("DatagramPayloadTooLarge");
    case Kind::ControlFrameTooLarge: return with("ControlFrameTooLarge");
    case Kind::TrailingBytes: return "TrailingBytes";
  }
  return "Unknown";
}

std::string CodecError::to_string() const {
  if (kind == Kind::Io) return "mux I/O: " + io.to_string();
  return "mux payload too large: " + std::to_string(length) + " bytes";
}

std::string MuxError::to_string() const {
  switch (kind) {
    case Kind::Closed: return "dispatcher closed";
    case Kind::TooManyStreams: return "per-connection stream limit reached";
    case Kind::Mux: return "mux encode/decode: " + codec.to_string();
    case Kind::Transport: return "transport: " + transport_text;
    case Kind::ShortFrame: return "short mux frame";
    case Kind::LengthMismatch: return "frame length mismatch";
  }
  return "mux error";
}

}  // namespace vrax::frame
