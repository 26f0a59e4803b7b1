// The TCP segment builder: any fields and payload either give a packet that
// reads back to the same fields with both checksums right, or are refused for
// size.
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
  // 27 bytes of fields: addresses, ports, seq, ack, flags, window, option choice, mss, shift.
  if (size < 27) return 0;
  const vrax::ByteSpan in{data, size};
  OutgoingTcpSegment s;
  s.key = FlowKey{
      {{in[0], in[1], in[2], in[3]}}, vrax::load_be16(in, 4), {{in[6], in[7], in[8], in[9]}}, vrax::load_be16(in, 10)};
  s.seq = vrax::load_be32(in, 12);
  s.ack = vrax::load_be32(in, 16);
  s.flags = in[20];
  s.window = vrax::load_be16(in, 21);
  if (in[23] & 1) s.mss = vrax::load_be16(in, 24);
  if (in[23] & 2) s.window_shift = in[26];
  s.payload = in.subspan(27);

  auto pkt = build_tcp_segment(s);
  require(pkt.has_value());  // the fuzzer's inputs stay far below 64 KiB
  require(internet_checksum(vrax::ByteSpan(*pkt).first(ipv4_header_len)) == 0);
  InternetChecksum sum;
  sum.add(vrax::ByteSpan(*pkt).subspan(12, 8));
  sum.add_u16(protocol_tcp);
  sum.add_u16(static_cast<std::uint16_t>(pkt->size() - ipv4_header_len));
  sum.add(vrax::ByteSpan(*pkt).subspan(ipv4_header_len));
  require(sum.finish() == 0);

  auto back = dispatch_packet(*pkt);
  require(back.has_value());
  const auto& b = std::get<TcpSegment>(*back);
  require(b.key == s.key && b.seq == s.seq && b.ack == s.ack && b.flags == s.flags && b.window == s.window);
  require(b.mss == s.mss && b.window_shift == s.window_shift);
  require(std::ranges::equal(b.payload, s.payload));
  return 0;
}
