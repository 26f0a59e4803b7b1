#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bin/vrax-client/proxy_codec/socks5_codec.hpp"

using namespace vrax;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packet = socks::decode_udp_datagram(ByteSpan(data, size));
  if (!packet) return 0;
  if (packet->data.data() < data || packet->data.data() + packet->data.size() != data + size) std::abort();
  // Re-encoding keeps address, port and payload (RSV and FRAG become 0).
  auto encoded = socks::encode_udp_datagram(packet->target, packet->port, packet->data);
  if (!encoded || encoded->size() != size || std::memcmp(encoded->data() + 3, data + 3, size - 3) != 0) std::abort();
  return 0;
}
