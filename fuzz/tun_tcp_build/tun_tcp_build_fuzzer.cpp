// The TCP segment builder: any fields and payload either give a packet that
// reads back to the same fields with both checksums right, or are refused for
// size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "fuzz/tun_build_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vrax::tun;
  using namespace tun_fuzz;
  // 27 bytes of fields: addresses, ports, seq, ack, flags, window, option choice, mss, shift.
  if (size < 27) return 0;
  const vrax::ByteSpan in{data, size};
  OutgoingTcpSegment s;
  s.key = flow_key(in);
  s.seq = vrax::load_be32(in, 12);
  s.ack = vrax::load_be32(in, 16);
  s.flags = in[20];
  s.window = vrax::load_be16(in, 21);
  if (in[23] & 1) s.mss = vrax::load_be16(in, 24);
  if (in[23] & 2) s.window_shift = in[26];
  s.payload = in.subspan(27);

  auto pkt = build_tcp_segment(s);
  require(pkt.has_value());  // the fuzzer's inputs stay far below 64 KiB
  require_checksums(*pkt, protocol_tcp);

  auto back = dispatch_packet(*pkt);
  require(back.has_value());
  const auto& b = std::get<TcpSegment>(*back);
  require(b.key == s.key && b.seq == s.seq && b.ack == s.ack && b.flags == s.flags && b.window == s.window);
  require(b.mss == s.mss && b.window_shift == s.window_shift);
  require(std::ranges::equal(b.payload, s.payload));
  return 0;
}
