#include "vrax-cloak/transport/transport_error.hpp"

namespace vrax::transport {

std::string TransportError::to_string() const {
  switch (kind) {
    case Kind::Io: return "transport I/O: " + detail;
    case Kind::Tls: return "TLS: " + detail;
    case Kind::AuthFailed: return "Kestrune auth: " + detail;
    case Kind::Record: return "record framing: " + detail;
  }
  return detail;
}

}  // namespace vrax::transport
