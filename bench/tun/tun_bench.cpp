// Cost of the TUN packet layer and of the user-space TCP endpoint per
// segment: parsing, building, and whole segments through an established
// connection in each direction (packets built, acknowledgements applied,
// relay bytes taken), with no device and no sockets.
#include <benchmark/benchmark.h>

#include <chrono>

// glibc reports the heap in use; elsewhere the heap benchmark is left out.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "vrax-tun/endpoint/tcp_endpoint.hpp"
#include "vrax-tun/packet/dispatch.hpp"

namespace {

using namespace vrax;
using namespace vrax::tun;
using namespace std::chrono_literals;

const FlowKey flow{{{10, 7, 0, 2}}, 40000, {{198, 51, 100, 1}}, 443};
constexpr std::size_t segment_len = 1380;

void bm_dispatch_packet(benchmark::State& state) {
  const Bytes payload(segment_len, 0x5a);
  const auto packet =
      *build_tcp_segment({.key = flow, .seq = 1, .ack = 2, .flags = tcp_flags::ack, .payload = payload});
  for (auto _ : state) benchmark::DoNotOptimize(dispatch_packet(packet));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(bm_dispatch_packet);

void bm_build_tcp_segment(benchmark::State& state) {
  const Bytes payload(segment_len, 0x5a);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        build_tcp_segment({.key = flow, .seq = 1, .ack = 2, .flags = tcp_flags::ack, .payload = payload}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment_len));
}
BENCHMARK(bm_build_tcp_segment);

void bm_build_udp_datagram(benchmark::State& state) {
  const Bytes payload(segment_len, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(build_udp_datagram(flow, payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment_len));
}
BENCHMARK(bm_build_udp_datagram);

// Established opens one connection and returns the endpoint's next sequence.
std::uint32_t establish(TcpEndpoint& endpoint, EndpointOutput& out, Instant now, ConnectionId& id) {
  TcpSegment syn{.key = flow, .seq = 100, .flags = tcp_flags::syn, .window = 0xFFFF, .mss = 1460, .window_shift = 7};
  endpoint.on_segment(syn, now, 1, out);
  const auto syn_ack = std::get<TcpSegment>(*dispatch_packet(out.packets.at(0).bytes));
  id = out.events.at(0).id;
  endpoint.on_segment({.key = flow, .seq = 101, .ack = syn_ack.seq + 1, .flags = tcp_flags::ack, .window = 0xFFFF}, now,
                      1, out);
  out.packets.clear();
  out.events.clear();
  return syn_ack.seq + 1;
}

// Application to relay: one data segment in, its ACK out, the relay reads.
void bm_endpoint_upload(benchmark::State& state) {
  TcpEndpoint endpoint({}, 1);
  EndpointOutput out;
  const Instant now{};
  ConnectionId id;
  const auto snd = establish(endpoint, out, now, id);
  const Bytes payload(segment_len, 0x5a);
  std::uint32_t seq = 101;
  for (auto _ : state) {
    endpoint.on_segment(
        {.key = flow, .seq = seq, .ack = snd, .flags = tcp_flags::ack, .window = 0xFFFF, .payload = payload}, now, 1,
        out);
    benchmark::DoNotOptimize(endpoint.read(id, now, out));
    seq += segment_len;
    out.packets.clear();
    out.events.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment_len));
}
BENCHMARK(bm_endpoint_upload);

// Relay to application: the relay writes one segment's worth, it goes out,
// the application's ACK for it comes back.
void bm_endpoint_download(benchmark::State& state) {
  TcpEndpoint endpoint({}, 1);
  EndpointOutput out;
  const Instant now{};
  ConnectionId id;
  auto snd = establish(endpoint, out, now, id);
  const Bytes payload(segment_len, 0x5a);
  for (auto _ : state) {
    endpoint.write(id, payload, now, out);
    snd += segment_len;
    endpoint.on_segment({.key = flow, .seq = 101, .ack = snd, .flags = tcp_flags::ack, .window = 0xFFFF}, now, 1, out);
    out.packets.clear();
    out.events.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment_len));
}
BENCHMARK(bm_endpoint_download);

// A SYN, its SYN+ACK, the handshake's ACK and a RST: a whole connection's
// life in the table (many flows, so the table has other entries).
void bm_endpoint_connection_churn(benchmark::State& state) {
  TcpEndpoint endpoint({}, 1);
  EndpointOutput out;
  Instant now{};
  std::uint16_t port = 0;
  for (auto _ : state) {
    auto key = flow;
    key.src_port = ++port;
    endpoint.on_segment({.key = key, .seq = 1, .flags = tcp_flags::syn, .window = 0xFFFF, .mss = 1460}, now, 1, out);
    const auto isn = load_be32(out.packets.back().bytes, 24);
    endpoint.on_segment({.key = key, .seq = 2, .ack = isn + 1, .flags = tcp_flags::ack, .window = 0xFFFF}, now, 1, out);
    endpoint.on_segment({.key = key, .seq = 2, .flags = tcp_flags::rst}, now, 1, out);
    out.packets.clear();
    out.events.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(bm_endpoint_connection_churn);

#if defined(__GLIBC__)
// Heap bytes per idle established connection in the endpoint alone (the
// relay's own buffers come on top), with 1,000 of them open.
void bm_endpoint_idle_connection_heap(benchmark::State& state) {
  constexpr int connections = 1000;
  for (auto _ : state) {
    const auto before = mallinfo2().uordblks;
    TcpEndpoint endpoint({}, 1);
    EndpointOutput out;
    const Instant now{};
    for (int i = 0; i < connections; ++i) {
      auto key = flow;
      key.src_port = static_cast<std::uint16_t>(i + 1);
      endpoint.on_segment({.key = key, .seq = 1, .flags = tcp_flags::syn, .window = 0xFFFF, .mss = 1460}, now, 1, out);
      const auto isn = load_be32(out.packets.back().bytes, 24);
      endpoint.on_segment({.key = key, .seq = 2, .ack = isn + 1, .flags = tcp_flags::ack, .window = 0xFFFF}, now, 1,
                          out);
      out.packets.clear();
      out.events.clear();
    }
    out.packets.shrink_to_fit();
    out.events.shrink_to_fit();
    state.counters["heap_bytes_per_connection"] = static_cast<double>(mallinfo2().uordblks - before) / connections;
  }
}
BENCHMARK(bm_endpoint_idle_connection_heap)->Iterations(1);
#endif

}  // namespace
