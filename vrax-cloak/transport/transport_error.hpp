// Errors of establishing a tunnel connection. TransportError wraps a lower
// layer's failure; EstablishError is what an attempt or finish reports.
#pragma once

#include <string>
#include <system_error>

#include "vrax-cloak/tls/handshake_error.hpp"
#include "vrax-core/io_error.hpp"

namespace vrax::transport {

struct TransportError {
  enum class Kind : std::uint8_t { Io, Tls, AuthFailed, Record };
  Kind kind;
  std::string detail;      // the wrapped error's text
  std::error_code code{};  // Io: for callers that classify

  static TransportError io(const IoError& e) { return {Kind::Io, e.to_string(), e.code}; }
  static TransportError tls(const tls::HandshakeError& e) {
    return {Kind::Tls, e.to_string(), e.kind == tls::HandshakeError::Kind::Io ? e.io.code : std::error_code{}};
  }
  static TransportError auth_failed(std::string text) { return {Kind::AuthFailed, std::move(text)}; }
  static TransportError record(std::string text) { return {Kind::Record, std::move(text)}; }

  std::string to_string() const;
};

struct EstablishError {
  enum class Kind : std::uint8_t {
    Transport,  // a TransportError
    TimedOut,   // the attempt bound passed
    InvalidUuid,
    MissingKeyingMaterial,
    KeyingMaterialLength,
    ClosedBeforeCaps,
    ControlDecode,  // the first control message does not decode
    ExpectedCaps,
    CapsViolation,
    CapsTimeout,  // no control message within the wait for the server's Caps
    Send,         // sending our Caps failed
  };
  Kind kind;
  std::string text;  // the full display text
  std::error_code code{};

  static EstablishError transport(const TransportError& e) { return {Kind::Transport, e.to_string(), e.code}; }
  static EstablishError of(Kind kind, std::string text) { return {kind, std::move(text)}; }

  const std::string& to_string() const { return text; }
};

}  // namespace vrax::transport
