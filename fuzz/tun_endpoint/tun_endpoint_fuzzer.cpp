// The TCP endpoint driven by a script of application segments, relay calls
// and time steps: whatever the order, every packet it sends is well formed
// and goes back to the application, and the table and queues stay within
// their bounds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "vrax-tun/endpoint/tcp_endpoint.hpp"
#include "vrax-tun/packet/dispatch.hpp"

namespace {

using namespace vrax::tun;

void require(bool ok) {
  if (!ok) std::abort();
}

// config: the input's first byte chooses whether the device cuts super-segments.
EndpointConfig config_for(bool super_segments) {
  return {.relay_queue_limit = 8192,
          .send_queue_limit = 8192,
          .max_connections = 3,
          .max_half_open = 2,
          .super_segments = super_segments};
}

FlowKey key_of(std::uint8_t n) {
  return FlowKey{{{10, 7, 0, 2}}, static_cast<std::uint16_t>(40000 + n % 4), {{198, 51, 100, 1}}, 443};
}

void check_output(const EndpointConfig& config, EndpointOutput& out) {
  for (const auto& p : out.packets) {
    auto in = dispatch_packet(p.bytes);
    require(in.has_value() && std::holds_alternative<TcpSegment>(*in));
    const auto& s = std::get<TcpSegment>(*in);
    require(s.key.dst == vrax::Ipv4{{10, 7, 0, 2}} && !s.has(tcp_flags::rst));
    // A packet of more than one segment goes only to a device that cuts it.
    if (p.segment_size == 0) {
      require(s.payload.size() <= own_mss(config.mtu));
    } else {
      require(config.super_segments && p.segment_size <= own_mss(config.mtu) && s.payload.size() > p.segment_size);
    }
  }
  out.packets.clear();
  out.events.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto config = config_for(size > 0 && (data[0] & 0x80) != 0);
  TcpEndpoint endpoint(config, 1);
  EndpointOutput out;
  Instant now{};
  std::vector<ConnectionId> ids;
  static const std::vector<std::uint8_t> payload(4096, 0x61);
  for (std::size_t i = 0; i + 6 <= size; i += 6) {
    const std::uint8_t* op = data + i;
    const auto key = key_of(op[1]);
    const auto* c = endpoint.find(key);
    switch (op[0] % 6) {
      case 0:
      case 1: {  // a segment from the application, near the numbers in use
        TcpSegment s;
        s.key = key;
        s.flags = op[2] & 0x1F;
        const auto len = static_cast<std::size_t>(op[3]) * 16;
        s.seq = c ? c->rcv_nxt() + static_cast<std::int8_t>(op[4]) * 8 : op[4];
        s.ack = c ? c->snd_una() + static_cast<std::int8_t>(op[5]) * 16 : op[5];
        s.window = static_cast<std::uint16_t>(op[5] * 64);
        if (op[4] & 1) s.mss = static_cast<std::uint16_t>(op[3]);
        if (op[4] & 2) s.window_shift = op[3] & 0x0F;
        s.payload = vrax::ByteSpan(payload).first(len);
        endpoint.on_segment(s, now, 1'700'000'000'000'000 + static_cast<std::int64_t>(i), out);
        for (const auto& e : out.events)
          if (e.kind == TcpEventKind::Accepted) ids.push_back(e.id);
        break;
      }
      case 2:
        if (!ids.empty()) endpoint.read(ids[op[1] % ids.size()], now, out);
        break;
      case 3:
        if (!ids.empty()) endpoint.write(ids[op[1] % ids.size()], vrax::ByteSpan(payload).first(op[3] * 16u), now, out);
        break;
      case 4:
        if (!ids.empty()) endpoint.shutdown_write(ids[op[1] % ids.size()], now, out);
        break;
      case 5:
        now += std::chrono::milliseconds(op[2] * 50);
        endpoint.poll(now, out);
        if (auto at = endpoint.poll_at()) require(*at > now);
        break;
    }
    check_output(config, out);
    require(endpoint.size() <= config.max_connections && endpoint.half_open() <= config.max_half_open);
    for (std::uint8_t n = 0; n < 4; ++n) {
      if (const auto* conn = endpoint.find(key_of(n))) {
        require(conn->queued_for_relay() <= config.relay_queue_limit);
        require(conn->bytes_in_flight() <= config.send_queue_limit + 1);
      }
    }
  }
  return 0;
}
