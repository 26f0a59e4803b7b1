// The UDP datagram builder: any addresses, ports and payload give a packet
// with both checksums right (never a zero UDP checksum) whose fields read back
// unchanged, unless the reader drops the destination on purpose.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "fuzz/tun_build_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vrax::tun;
  using namespace tun_fuzz;
  if (size < 12) return 0;
  const vrax::ByteSpan in{data, size};
  const FlowKey key = flow_key(in);
  const auto payload = in.subspan(12);

  auto pkt = build_udp_datagram(key, payload);
  require(pkt.has_value());
  require(pkt->size() == ipv4_header_len + udp_header_len + payload.size());
  require(vrax::load_be16(*pkt, ipv4_header_len + 6) != 0);
  require_checksums(*pkt, protocol_udp);

  auto ip = parse_ipv4(*pkt);
  require(ip.has_value());
  auto back = parse_udp(*ip);
  require(back.has_value());
  require(back->key == key && std::ranges::equal(back->payload, payload));
  auto dispatched = dispatch_packet(*pkt);
  require(dispatched.has_value() == (key.dst.octets[0] != 127 && !is_local_discovery(key)));
  return 0;
}
