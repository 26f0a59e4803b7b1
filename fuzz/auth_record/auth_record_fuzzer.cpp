#include <cstdint>
#include <cstdlib>

#include "vrax-cloak/transport/auth_record.hpp"
#include "vrax-cloak/transport/caps.hpp"

using namespace vrax;
using namespace vrax::transport;

// The server reads an unmasked authentication record and a client Caps from
// the network; both must hold for any bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan in(data, size);
  if (auto record = parse_auth_record(in)) {
    // Only version 1 parses, and it rebuilds to the same bytes.
    auto rebuilt = build_auth_record(record->id, record->unix_seconds);
    rebuilt[25] = record->padding_len;
    if (!std::equal(rebuilt.begin(), rebuilt.end(), in.begin(), in.end())) std::abort();
  } else if (record.error().to_string().empty()) {
    std::abort();
  }
  if (auto frame = frame::decode_control(in)) {
    if (frame::debug_control(*frame).empty()) std::abort();
    if (const auto* caps = std::get_if<frame::Caps>(&*frame)) {
      const auto agreed = negotiate(client_caps, *caps);
      if ((agreed.caps.flags & ~client_caps.flags) != 0) std::abort();
      if (agreed.caps.max_streams > client_caps.max_streams) std::abort();
      (void)check_server_caps(*caps);
    }
  }
  return 0;
}
