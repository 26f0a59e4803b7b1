// HandshakeError: why a TLS handshake attempt ended. One variant per cause;
// to_string() gives the text the user sees.
#pragma once

#include <cstdint>
#include <string>

#include "vrax-core/io_error.hpp"

namespace vrax::tls {

struct HandshakeError {
  enum class Kind {
    Io,
    Parse,
    UnsupportedCipherSuite,
    UnsupportedGroup,
    AeadDecrypt,
    FinishedMacInvalid,
    Alert,
    RealitySignalMissing,
    RealitySignalInvalid,
    RealitySignalUnbound,
    Certificate,
  };

  Kind kind;
  std::string text;         // Parse and Certificate
  IoError io{};             // Io
  std::uint16_t value = 0;  // the suite or group
  std::uint8_t alert_level = 0;
  std::uint8_t alert_description = 0;

  std::string to_string() const;

  static HandshakeError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  static HandshakeError certificate(std::string text) { return {Kind::Certificate, std::move(text)}; }
  static HandshakeError io_failure(IoError e) { return {Kind::Io, {}, std::move(e)}; }
  static HandshakeError of(Kind kind, std::uint16_t value = 0) { return {kind, {}, {}, value}; }
  static HandshakeError alert(std::uint8_t level, std::uint8_t description) {
    return {Kind::Alert, {}, {}, 0, level, description};
  }
};

// hex4 renders a 16-bit value as four lower-case hex digits.
std::string hex4(std::uint16_t v);

}  // namespace vrax::tls
