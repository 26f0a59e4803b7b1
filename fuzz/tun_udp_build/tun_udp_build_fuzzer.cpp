// The UDP datagram builder: any addresses, ports and payload give a packet
// with both checksums right (never a zero UDP checksum) whose fields read back
// unchanged, unless the reader drops the destination on purpose.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "vrax-tun/packet/checksum.hpp"
#include "vrax-tun/packet/dispatch.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vrax::tun;
  if (size < 12) return 0;
  const vrax::ByteSpan in{data, size};
  const FlowKey key{
      {{in[0], in[1], in[2], in[3]}}, vrax::load_be16(in, 4), {{in[6], in[7], in[8], in[9]}}, vrax::load_be16(in, 10)};
  const auto payload = in.subspan(12);

  auto pkt = build_udp_datagram(key, payload);
  require(pkt.has_value());
  require(pkt->size() == ipv4_header_len + udp_header_len + payload.size());
  require(internet_checksum(vrax::ByteSpan(*pkt).first(ipv4_header_len)) == 0);
  require(vrax::load_be16(*pkt, ipv4_header_len + 6) != 0);
  InternetChecksum sum;
  sum.add(vrax::ByteSpan(*pkt).subspan(12, 8));
  sum.add_u16(protocol_udp);
  sum.add_u16(static_cast<std::uint16_t>(pkt->size() - ipv4_header_len));
  sum.add(vrax::ByteSpan(*pkt).subspan(ipv4_header_len));
  require(sum.finish() == 0);

  auto ip = parse_ipv4(*pkt);
  require(ip.has_value());
  auto back = parse_udp(*ip);
  require(back.has_value());
  require(back->key == key && std::ranges::equal(back->payload, payload));
  auto dispatched = dispatch_packet(*pkt);
  require(dispatched.has_value() == (key.dst.octets[0] != 127 && !is_local_discovery(key)));
  return 0;
}
