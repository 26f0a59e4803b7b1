#include "vrax-tun/endpoint/initial_sequence.hpp"

namespace vrax::tun {

std::uint32_t initial_sequence_number(std::int64_t unix_us, const FlowKey& key) {
  const std::uint32_t t = unix_us > 0 ? static_cast<std::uint32_t>(unix_us) : 0;
  const std::uint32_t p = key.src_port + 65536u * key.dst_port;
  std::uint32_t h = (t ^ to_u32(key.src)) * 2654435761u;
  h = (h ^ p) * 2246822519u;
  return (h ^ to_u32(key.dst)) * 3266489917u;
}

}  // namespace vrax::tun
