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

void BM_EncodeFrameRecord(benchmark::State& state) {
  const bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(encode_frame_record(3, flag::data, payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeFrameRecord)->Arg(0)->Arg(1400)->Arg(16384)->Arg(65526);

void BM_EncodeMuxFrame(benchmark::State& state) {
  const bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(encode_mux_frame(3, flag::data, payload));
}
BENCHMARK(BM_EncodeMuxFrame)->Arg(1400)->Arg(65526);

void BM_ParseCloakRecordAndMuxFrame(benchmark::State& state) {
  const auto record = *encode_frame_record(3, flag::data, bytes(static_cast<std::size_t>(state.range(0)), 0x5a));
  for (auto _ : state) {
    auto frame = decode_cloak_record(record);
    benchmark::DoNotOptimize(parse_mux_frame(*frame));
  }
}
BENCHMARK(BM_ParseCloakRecordAndMuxFrame)->Arg(1400);

void BM_EncodeOpenRequest(benchmark::State& state) {
  const TargetAddress target = Domain{"www.example.com"};
  const bytes early(517, 0x16);
  for (auto _ : state) benchmark::DoNotOptimize(encode_open_request(Command::Connect, target, 443, 1, early));
}
BENCHMARK(BM_EncodeOpenRequest);

void BM_DecodeOpenRequest(benchmark::State& state) {
  const auto encoded = *encode_open_request(Command::Connect, Domain{"www.example.com"}, 443, 1, bytes(517, 0x16));
  for (auto _ : state) benchmark::DoNotOptimize(decode_open_request(encoded));
}
BENCHMARK(BM_DecodeOpenRequest);

void BM_EncodeDatagram(benchmark::State& state) {
  const bytes payload(1200, 0x11);
  const TargetAddress target = Ipv4{{10, 0, 0, 1}};
  for (auto _ : state) benchmark::DoNotOptimize(encode_datagram(7, target, 3478, payload));
}
BENCHMARK(BM_EncodeDatagram);

void BM_DecodeDatagram(benchmark::State& state) {
  const auto encoded = *encode_datagram(7, Ipv4{{10, 0, 0, 1}}, 3478, bytes(1200, 0x11));
  for (auto _ : state) benchmark::DoNotOptimize(decode_datagram(encoded));
}
BENCHMARK(BM_DecodeDatagram);

void BM_ControlCapsRoundTrip(benchmark::State& state) {
  const ControlFrame caps = Caps{0, 0x2f, 64, 0x40000, 1};
  for (auto _ : state) benchmark::DoNotOptimize(decode_control(*encode_control(caps)));
}
BENCHMARK(BM_ControlCapsRoundTrip);

}  // namespace
