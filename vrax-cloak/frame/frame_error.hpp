// Errors of the tunnel's frame codec and of the multiplexer built on it.
// The FrameError variant names reach users through debug_string() in log
// lines, so they are part of the interface and must not be renamed.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "vrax-core/io_error.hpp"

namespace vrax::frame {

struct FrameError {
  enum class Kind : std::uint8_t {
    Empty,
    Truncated,
    UnsupportedVersion,  // value: the version byte
    UnknownCommand,      // value: the command byte
    UnknownAddressType,  // value: the type byte
    UnknownControlOp,    // value: the op byte
    InvalidDomainLength,
    InvalidDomain,
    ReservedFlags,            // value: the flags byte
    InitialDataTooLarge,      // value: the length
    DatagramPayloadTooLarge,  // value: the length
    ControlFrameTooLarge,     // value: the length
    TrailingBytes,
  };

  Kind kind;
  std::uint64_t value = 0;

  // to_string is the display text; debug_string the variant rendering,
  // e.g. "UnknownAddressType(5)" or "Truncated".
  std::string to_string() const;
  std::string debug_string() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// CodecError: reading or writing mux frames.
struct CodecError {
  enum class Kind : std::uint8_t { Io, PayloadTooLarge };

  Kind kind;
  std::uint64_t length = 0;  // PayloadTooLarge
  IoError io{};              // Io

  static CodecError payload_too_large(std::uint64_t n) { return {Kind::PayloadTooLarge, n, {}}; }
  static CodecError io_error(IoError e) { return {Kind::Io, 0, std::move(e)}; }

  std::string to_string() const;
};

// MuxError: what the multiplexer reports to stream users. Transport carries
// the rendered error of the layer underneath (I/O or record framing) and its
// code, so callers can still classify resets and timeouts.
struct MuxError {
  enum class Kind : std::uint8_t { Closed, TooManyStreams, Mux, Transport, ShortFrame, LengthMismatch };

  Kind kind;
  CodecError codec{};            // Mux
  std::string transport_text{};  // Transport
  std::error_code transport_code{};

  static MuxError closed() { return {Kind::Closed}; }
  static MuxError too_many_streams() { return {Kind::TooManyStreams}; }
  static MuxError short_frame() { return {Kind::ShortFrame}; }
  static MuxError length_mismatch() { return {Kind::LengthMismatch}; }
  static MuxError mux(CodecError e) { return {Kind::Mux, std::move(e)}; }
  static MuxError transport(std::string text, std::error_code code = {}) {
    return {Kind::Transport, {}, std::move(text), code};
  }

  std::string to_string() const;
};

}  // namespace vrax::frame
