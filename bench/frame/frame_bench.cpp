// Encode/decode cost of the tunnel's frames and their payloads.
#include <benchmark/benchmark.h>

#include "vrax-cloak/frame/cloak_record.hpp"
#include "vrax-cloak/frame/control_frame.hpp"
#include "vrax-cloak/frame/datagram.hpp"
#include "vrax-cloak/frame/mux_frame.hpp"
#include "vrax-cloak/frame/open_request.hpp"

namespace {

using namespace vrax;
using namespace vrax::frame;

void bm_encode_frame_record(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(encode_frame_record(3, flag::data, payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(bm_encode_frame_record)->Arg(0)->Arg(1400)->Arg(16384)->Arg(65526);

void bm_encode_mux_frame(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(encode_mux_frame(3, flag::data, payload));
}
BENCHMARK(bm_encode_mux_frame)->Arg(1400)->Arg(65526);

void bm_parse_cloak_record_and_mux_frame(benchmark::State& state) {
  const auto record = *encode_frame_record(3, flag::data, Bytes(static_cast<std::size_t>(state.range(0)), 0x5a));
  for (auto _ : state) {
    auto frame = decode_cloak_record(record);
    benchmark::DoNotOptimize(parse_mux_frame(*frame));
  }
}
BENCHMARK(bm_parse_cloak_record_and_mux_frame)->Arg(1400);

void bm_encode_open_request(benchmark::State& state) {
  const TargetAddress target = Domain{"www.example.com"};
  const Bytes early(517, 0x16);
  for (auto _ : state) benchmark::DoNotOptimize(encode_open_request(Command::Connect, target, 443, 1, early));
}
BENCHMARK(bm_encode_open_request);

void bm_decode_open_request(benchmark::State& state) {
  const auto encoded = *encode_open_request(Command::Connect, Domain{"www.example.com"}, 443, 1, Bytes(517, 0x16));
  for (auto _ : state) benchmark::DoNotOptimize(decode_open_request(encoded));
}
BENCHMARK(bm_decode_open_request);

void bm_encode_datagram(benchmark::State& state) {
  const Bytes payload(1200, 0x11);
  const TargetAddress target = Ipv4{{10, 0, 0, 1}};
  for (auto _ : state) benchmark::DoNotOptimize(encode_datagram(7, target, 3478, payload));
}
BENCHMARK(bm_encode_datagram);

void bm_decode_datagram(benchmark::State& state) {
  const auto encoded = *encode_datagram(7, Ipv4{{10, 0, 0, 1}}, 3478, Bytes(1200, 0x11));
  for (auto _ : state) benchmark::DoNotOptimize(decode_datagram(encoded));
}
BENCHMARK(bm_decode_datagram);

void bm_control_caps_round_trip(benchmark::State& state) {
  const ControlFrame caps = Caps{0, 0x2f, 64, 0x40000, 1};
  for (auto _ : state) benchmark::DoNotOptimize(decode_control(*encode_control(caps)));
}
BENCHMARK(bm_control_caps_round_trip);

}  // namespace
