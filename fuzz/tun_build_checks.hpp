// What the TUN packet builders' fuzz targets share: reading a flow key from
// the input, and the checks every built packet must pass.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "vrax-tun/packet/checksum.hpp"
#include "vrax-tun/packet/dispatch.hpp"

namespace tun_fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

// flow_key reads source address, source port, destination address and
// destination port from the first 12 bytes.
inline vrax::tun::FlowKey flow_key(vrax::ByteSpan in) {
  return vrax::tun::FlowKey{
      {{in[0], in[1], in[2], in[3]}}, vrax::load_be16(in, 4), {{in[6], in[7], in[8], in[9]}}, vrax::load_be16(in, 10)};
}

// require_checksums: the IPv4 header and the transport bytes with their
// pseudo-header each sum to all ones.
inline void require_checksums(vrax::ByteSpan packet, std::uint8_t protocol) {
  using namespace vrax::tun;
  require(internet_checksum(packet.first(ipv4_header_len)) == 0);
  InternetChecksum sum;
  sum.add(packet.subspan(12, 8));
  sum.add_u16(protocol);
  sum.add_u16(static_cast<std::uint16_t>(packet.size() - ipv4_header_len));
  sum.add(packet.subspan(ipv4_header_len));
  require(sum.finish() == 0);
}

}  // namespace tun_fuzz
