// Establishment time to a warm vrax-server on loopback, through the upstream
// manager's dedicated open: address race, TLS handshake, authentication
// record, Caps exchange and the OPEN. Reports the median and the 90th
// percentile of 100 establishments per mode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "bin/vrax-client/upstream/live_upstream.hpp"
#include "tests/vrax-cloak/tls/openssl_peer.hpp"
#include "tests/vrax-cloak/transport/server_process.hpp"
#include "vrax-cloak/frame/open_request.hpp"
#include "vrax-crypto/hex.hpp"
#include "vrax-crypto/x25519.hpp"

namespace {

using namespace vrax;
constexpr const char* user = "00010203-0405-0607-0809-0a0b0c0d0e0f";
constexpr int establishments = 100;

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, store(std::move(task), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  while (!out) io.run_one();
  return std::move(*out);
}

void establish(benchmark::State& state, bool reality) {
  const auto keys = crypto::x25519_generate();
  std::string toml = "listen = \"127.0.0.1:0\"\nusers = [\"" + std::string(user) + "\"]\n";
  config::UpstreamConfig u;
  u.id = "bench";
  u.uuid = user;
  if (reality) {
    toml += "mode = \"reality\"\nreality_private_key = \"" + crypto::encode_hex(keys.private_key) + "\"\n";
    u.mode = "reality";
    u.masquerade_domain = "www.example.com";
    u.reality_public_key = crypto::encode_hex(keys.public_key);
  } else {
    const auto& pki = tls_test::test_pki();
    toml += "mode = \"standard\"\ncertificate = \"" + pki.ec_cert + "\"\nprivate_key = \"" + pki.ec_key + "\"\n";
    u.sni = "localhost";
    u.trusted_cert_der_path = pki.ec_der;
  }
  transport_test::ServerProcess server(toml);
  if (!server.running()) {
    state.SkipWithError("vrax-server did not start");
    return;
  }
  u.server = "127.0.0.1:" + std::to_string(server.port());

  asio::io_context io;
  auto keep_running = asio::make_work_guard(io);
  config::ClientConfig config;
  config.upstreams = {u};
  upstream::UpstreamManagerOptions options;
  options.output.err = [](std::string_view) {};
  auto manager = upstream::make_upstream_manager(io.get_executor(), config, options);
  const auto request =
      *frame::encode_open_request(frame::Command::Connect, TargetAddress{Ipv4{{127, 0, 0, 1}}}, 9, 0, {});

  // One establishment first so the server's process and caches are warm.
  (void)run(io, manager->open_dedicated_stream("bench", "bench", request));

  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < establishments; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto opened = run(io, manager->open_dedicated_stream("bench", "bench", request));
      const auto stop = std::chrono::steady_clock::now();
      if (!opened) {
        state.SkipWithError(opened.error().to_string().c_str());
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["min_ms"] = ms.front();
}

void bm_establish_standard(benchmark::State& state) { establish(state, false); }
void bm_establish_reality(benchmark::State& state) { establish(state, true); }

}  // namespace

BENCHMARK(bm_establish_standard)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_establish_reality)->Iterations(1)->Unit(benchmark::kMillisecond);
