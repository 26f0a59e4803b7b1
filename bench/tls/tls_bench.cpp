// Record-layer throughput for 16 KiB records, beside the raw AEAD on the same
// machine: the record layer should stay within 15 % of the raw figure.
#include <benchmark/benchmark.h>

#include <vector>

#include "vrax-cloak/tls/app_records.hpp"

namespace {

using namespace vrax;
using namespace vrax::tls;

constexpr std::size_t record_payload = max_plaintext_len;

CipherSuite suite_of(const benchmark::State& state) { return *find_suite(static_cast<std::uint16_t>(state.range(0))); }

void label(benchmark::State& state) {
  state.SetLabel(std::string(suite_of(state).name()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_payload));
}

// Raw AEAD: seal 16 KiB plus the inner type byte in place, as one record would.
void bm_raw_aead_seal(benchmark::State& state) {
  const auto suite = suite_of(state);
  const Bytes key(suite.key_len(), 0x11);
  crypto::Aead aead(suite.aead, crypto::Aead::Direction::Seal, key);
  Bytes data(record_payload + 1, 0x61);
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag{};
  const std::array<std::uint8_t, 5> aad{23, 3, 3, 0x40, 0x11};
  for (auto _ : state) {
    aead.seal(nonce, aad, data, tag);
    benchmark::DoNotOptimize(tag);
  }
  label(state);
}

void bm_raw_aead_open(benchmark::State& state) {
  const auto suite = suite_of(state);
  const Bytes key(suite.key_len(), 0x11);
  crypto::Aead aead(suite.aead, crypto::Aead::Direction::Open, key);
  Bytes data(record_payload + 1, 0x61);
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag{};
  const std::array<std::uint8_t, 5> aad{23, 3, 3, 0x40, 0x11};
  for (auto _ : state) {
    // The tag does not match; the work (decrypt and authenticate all bytes) is the same.
    benchmark::DoNotOptimize(aead.open(nonce, aad, data, tag));
  }
  label(state);
}

// Record layer: what tls_write does per 16 KiB chunk, into a reused buffer.
void bm_record_seal(benchmark::State& state) {
  const auto suite = suite_of(state);
  AppRecordWriter writer(suite, Bytes(suite.hash_len(), 0x22));
  const Bytes data(record_payload, 0x61);
  Bytes out(AppRecordWriter::sealed_size(record_payload));
  for (auto _ : state) {
    writer.seal(std::span(out), data);
    benchmark::DoNotOptimize(out.data());
  }
  label(state);
}

// Record layer: header check and in-place open of records read from the wire.
void bm_record_open(benchmark::State& state) {
  const auto suite = suite_of(state);
  const Bytes secret(suite.hash_len(), 0x22);
  constexpr std::size_t batch = 128;
  std::vector<Bytes> records(batch);
  std::optional<AppRecordReader> reader;
  std::size_t next = batch;
  const Bytes data(record_payload, 0x61);
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      AppRecordWriter writer(suite, secret);
      for (auto& r : records) {
        r.clear();
        writer.seal(r, data);
      }
      reader.emplace(suite, secret);
      next = 0;
      state.ResumeTiming();
    }
    Bytes& r = records[next++];
    auto len = reader->on_header(ByteSpan(r).first(record_header_len));
    auto rec = reader->on_body(std::span(r).subspan(record_header_len, *len));
    if (!rec || rec->data.size() != record_payload) state.SkipWithError("record did not open");
    benchmark::DoNotOptimize(rec);
  }
  label(state);
}

const std::vector<std::int64_t> suites = {0x1301, 0x1302, 0x1303};

}  // namespace

BENCHMARK(bm_raw_aead_seal)->ArgsProduct({suites});
BENCHMARK(bm_record_seal)->ArgsProduct({suites});
BENCHMARK(bm_raw_aead_open)->ArgsProduct({suites});
BENCHMARK(bm_record_open)->ArgsProduct({suites});
