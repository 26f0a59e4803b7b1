// DirectLookupError: why a direct lookup gave no answer. After every server
// has failed the caller sees the last server's error.
#pragma once

#include <string>

namespace vrax::dns {

struct DirectLookupError {
  enum class Kind {
    InvalidName,  // the name cannot be written as a DNS question
    Socket,       // the UDP socket could not be opened or bound
    Send,
    Receive,
    TimedOut,          // no matching response within the wait
    BadResponse,       // a response with our ID that does not parse
    NoServerAnswered,  // there was no server to ask
  };
  Kind kind = Kind::NoServerAnswered;
  std::string subject;  // the server ("a.b.c.d:53"), or the name for InvalidName
  std::string detail;   // the OS or codec message

  std::string to_string() const;
};

}  // namespace vrax::dns
