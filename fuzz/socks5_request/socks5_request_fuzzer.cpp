#include <cstdint>
#include <cstdlib>

#include "bin/vrax-client/proxy_codec/socks5_codec.hpp"

using namespace vrax;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan in(data, size);
  std::size_t used = 0;
  // A greeting, when one parses, never claims more than it was given.
  if (auto greeting = socks::parse_socks5_greeting(in, &used); greeting && used > size) std::abort();
  auto request = socks::parse_socks5_request(in, &used);
  if (!request) return 0;
  if (used > size) std::abort();
  // A request parses the same with anything after it.
  auto again = socks::parse_socks5_request(in.first(used));
  if (!again || again->target != request->target || again->port != request->port) std::abort();
  return 0;
}
