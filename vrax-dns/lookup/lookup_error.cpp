#include "vrax-dns/lookup/lookup_error.hpp"

namespace vrax::dns {

std::string DirectLookupError::to_string() const {
  switch (kind) {
    case Kind::InvalidName: return "invalid DNS name `" + subject + "`: " + detail;
    case Kind::Socket: return "DNS socket for " + subject + ": " + detail;
    case Kind::Send: return "DNS query to " + subject + " failed: " + detail;
    case Kind::Receive: return "DNS response from " + subject + " failed: " + detail;
    case Kind::TimedOut: return "DNS query to " + subject + " timed out";
    case Kind::BadResponse: return "bad DNS response from " + subject + ": " + detail;
    case Kind::NoServerAnswered: return "no upstream DNS answered";
  }
  return "no upstream DNS answered";
}

}  // namespace vrax::dns
