#include "vrax-cloak/tls/handshake_error.hpp"

namespace vrax::tls {

std::string hex4(std::uint16_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i, v = static_cast<std::uint16_t>(v >> 4))
    out[static_cast<std::size_t>(i)] = digits[v & 0xf];
  return out;
}

std::string HandshakeError::to_string() const {
  switch (kind) {
    case Kind::Io: return "fennow TLS I/O: " + io.to_string();
    case Kind::Parse: return "ServerHello parse: " + text;
    case Kind::UnsupportedCipherSuite: return "unsupported cipher suite 0x" + hex4(value);
    case Kind::UnsupportedGroup: return "unsupported named group 0x" + hex4(value);
    case Kind::AeadDecrypt: return "AEAD decrypt failed";
    case Kind::FinishedMacInvalid: return "server Finished MAC invalid";
    case Kind::Alert: return "TLS alert " + std::to_string(alert_level) + "/" + std::to_string(alert_description);
    case Kind::RealitySignalMissing: return "REALITY signal missing from session_id";
    case Kind::RealitySignalInvalid: return "REALITY signal HMAC verification failed";
    case Kind::RealitySignalUnbound: return "REALITY signal does not bind the server's key share";
    case Kind::Certificate: return "certificate verification failed: " + text;
  }
  return "TLS handshake failed";
}

}  // namespace vrax::tls
