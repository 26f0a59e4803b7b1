#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vrax-cloak/frame/datagram.hpp"

using namespace vrax;
using namespace vrax::frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto datagram = decode_datagram(ByteSpan(data, size));
  if (!datagram) return 0;
  if (datagram->payload.data() < data || datagram->payload.data() + datagram->payload.size() != data + size)
    std::abort();
  // A decoded datagram re-encodes to exactly the input.
  auto again = encode_datagram(datagram->assoc_id, datagram->address, datagram->port, datagram->payload);
  if (!again || again->size() != size || std::memcmp(again->data(), data, size) != 0) std::abort();
  return 0;
}
