// Packets as the TUN device delivers them: whatever is accepted must lie
// within the packet, and rebuilding it must give back the same fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "vrax-tun/packet/dispatch.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool inside(vrax::ByteSpan part, vrax::ByteSpan whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vrax::tun;
  const vrax::ByteSpan packet{data, size};
  auto in = dispatch_packet(packet);
  if (!in) {
    require(!to_string(in.error()).empty());
    return 0;
  }
  if (const auto* s = std::get_if<TcpSegment>(&*in)) {
    require(inside(s->payload, packet));
    auto built = build_tcp_segment({.key = s->key,
                                    .seq = s->seq,
                                    .ack = s->ack,
                                    .flags = s->flags,
                                    .window = s->window,
                                    .mss = s->mss,
                                    .window_shift = s->window_shift,
                                    .payload = s->payload});
    require(built.has_value());
    auto back = dispatch_packet(*built);
    require(back.has_value());
    const auto& b = std::get<TcpSegment>(*back);
    require(b.key == s->key && b.seq == s->seq && b.ack == s->ack && b.flags == s->flags && b.window == s->window);
    require(b.mss == s->mss && b.window_shift == s->window_shift);
    require(std::ranges::equal(b.payload, s->payload));
    return 0;
  }
  const auto& d = std::get<UdpDatagram>(*in);
  require(inside(d.payload, packet));
  require(!is_local_discovery(d.key) && d.key.dst.octets[0] != 127);
  auto built = build_udp_datagram(d.key, d.payload);
  require(built.has_value());
  auto back = dispatch_packet(*built);
  require(back.has_value());
  const auto& b = std::get<UdpDatagram>(*back);
  require(b.key == d.key && std::ranges::equal(b.payload, d.payload));
  return 0;
}
