// Cost of one process attribution against this machine's socket tables:
// uncached (tables read, descriptors scanned, name read), an address nobody
// holds (tables only) and a cache hit. The process holds `state.range(0)`
// extra TCP connections on loopback, which lengthen the tables and the scan.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <vector>

#include "vrax-routing/attribution/process_attribution.hpp"

namespace {

using namespace vrax;
using asio::ip::tcp;

struct LoopbackSockets {
  asio::io_context io;
  tcp::acceptor listener{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<tcp::socket> sockets;

  explicit LoopbackSockets(std::int64_t pairs) {
    for (std::int64_t i = 0; i < pairs; ++i) {
      sockets.emplace_back(io).connect(listener.local_endpoint());
      sockets.push_back(listener.accept());
    }
  }
  SocketAddress listening() const {
    const auto port = listener.local_endpoint().port();
    return SocketAddress{*parse_ip_address("127.0.0.1"), port};
  }
};

void uncached(benchmark::State& state) {
  LoopbackSockets held(state.range(0));
  const auto owners = platform::system_socket_owners();
  for (auto _ : state) {
    routing::ProcessAttribution attribution(owners);
    benchmark::DoNotOptimize(attribution.attribute(held.listening()));
  }
}
BENCHMARK(uncached)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

void nobody_holds(benchmark::State& state) {
  LoopbackSockets held(state.range(0));
  const auto owners = platform::system_socket_owners();
  const SocketAddress nobody{*parse_ip_address("127.0.0.9"), 9};
  for (auto _ : state) {
    routing::ProcessAttribution attribution(owners);
    benchmark::DoNotOptimize(attribution.attribute(nobody));
  }
}
BENCHMARK(nobody_holds)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

void cached(benchmark::State& state) {
  LoopbackSockets held(0);
  const auto attribution = routing::make_system_process_attribution();
  attribution->attribute(held.listening());
  for (auto _ : state) benchmark::DoNotOptimize(attribution->attribute(held.listening()));
}
BENCHMARK(cached);

}  // namespace
