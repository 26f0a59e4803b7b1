// The client's resident memory after a load ends, sampled every few seconds
// for a minute on loopback:
//   bulk   one download of --bytes through SOCKS5 -> tunnel -> vrax-server ->
//          source, in 1 and then 8 parallel streams (throughput printed too);
//   held   --held tunnelled connections open at once (a browser's tabs),
//          each after a 1 KiB answer, then all closed;
//   short  short direct connections (open, 1 KiB answer, close; 16 in
//          flight) for --seconds.
// The client runs with the pool settings of the example configuration.
// Usage: memory_bench [--bytes N] [--held N] [--seconds S] [--watch S] [--step S]
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/inbound/bench_process.hpp"
#include "bench/inbound/load.hpp"
#include "bench/inbound/vrax_peer.hpp"

namespace {

using namespace vrax;
using namespace vrax::bench;
using namespace std::chrono_literals;

constexpr double mib = 1024.0 * 1024.0;

struct Settings {
  std::uint64_t bytes = std::uint64_t{1} << 30;
  double seconds = 5;
  int watch = 60;
  int step = 5;
  std::size_t held = 400;
};

double bulk(ProxyPath path, std::uint16_t source_port, std::uint64_t bytes, std::size_t streams) {
  const LoadRun r = download(path, source_port, bytes, streams);
  return static_cast<double>(r.done) / 1e6 / r.seconds;
}

// held_connections opens `count` tunnelled connections, 64 at a time, each
// after a 1 KiB answer, holds them all, then closes them: a browser's tabs.
std::size_t held_connections(ProxyPath path, std::uint16_t source_port, std::size_t count) {
  asio::io_context ctx;
  return hold_connections(ctx, path, source_port, count, 64).size();
}

double rss_mib(const ChildProcess& p) { return static_cast<double>(p.resident_bytes()) / mib; }

// anon_mib: the process's private anonymous memory (heap, stacks), which is
// what a trim can give back; the rest of RSS is mapped code and libraries.
double anon_mib(const ChildProcess& p) {
  std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
  std::string key;
  double kib = 0;
  while (status >> key) {
    if (key == "RssAnon:") {
      status >> kib;
      break;
    }
  }
  return kib / 1024.0;
}

// watch prints the resident size every `step` seconds for `watch` seconds.
void watch(const ChildProcess& p, const Settings& s) {
  std::printf("  after (s):");
  for (int t = 0; t <= s.watch; t += s.step) std::printf(" %5d", t);
  std::vector<double> rss, anon;
  for (int t = 0; t <= s.watch; t += s.step) {
    rss.push_back(rss_mib(p));
    anon.push_back(anon_mib(p));
    if (t < s.watch) std::this_thread::sleep_for(std::chrono::seconds(s.step));
  }
  std::printf("\n  RSS (MiB):");
  for (double v : rss) std::printf(" %5.1f", v);
  std::printf("\n  anon (MiB):");
  for (double v : anon) std::printf(" %5.1f", v);
  std::printf("\n");
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--bytes") s.bytes = std::stoull(argv[i + 1]);
    else if (a == "--seconds") s.seconds = std::stod(argv[i + 1]);
    else if (a == "--watch") s.watch = std::stoi(argv[i + 1]);
    else if (a == "--step") s.step = std::stoi(argv[i + 1]);
    else if (a == "--held") s.held = std::stoull(argv[i + 1]);
  }
  if (s.step < 1) s.step = 1;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raise_open_file_limit();
  ByteSource source;
  auto server = start_vrax_server(VRAX_BIN_DIR, "vrax-server");
  const ProxyPath tunnel_path{free_port(), true};
  const ProxyPath direct_path{free_port(), true};
  // Each load gets a client of its own, so each figure shows one load's
  // leftovers; the pool settings are those of the example configuration.
  const std::string pool = "pool_max_size = 16\npool_max_streams_per_conn = 32\n";
  auto tunnel = start_vrax_client(VRAX_BIN_DIR, "tunnel", tunnel_path.port, server, true, pool);
  auto direct = start_vrax_client(VRAX_BIN_DIR, "direct", direct_path.port, server, false, pool);
  if (!tunnel->running() || !direct->running() || !wait_for_port(tunnel_path.port) ||
      !wait_for_port(direct_path.port)) {
    std::fprintf(stderr, "vrax-client did not start; logs in %s\n", scratch_dir().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);  // the warm-up's connection
  std::printf("at start: tunnel client %.1f MiB (anon %.1f), direct client %.1f MiB (anon %.1f)\n", rss_mib(*tunnel),
              anon_mib(*tunnel), rss_mib(*direct), anon_mib(*direct));

  for (std::size_t streams : {1, 8}) {
    std::printf("bulk download of %.2f GiB through the tunnel, %zu stream(s): %.0f MB/s\n",
                static_cast<double>(s.bytes) / (mib * 1024.0), streams,
                bulk(tunnel_path, source.port(), s.bytes, streams));
  }
  std::printf("tunnel client after the downloads:\n");
  watch(*tunnel, s);

  const auto done = short_connections(direct_path, source.port(), s.seconds).done;
  const auto opened = held_connections(tunnel_path, source.port(), s.held);
  std::printf("%zu tunnelled connections held at once, then closed; tunnel client:\n", opened);
  watch(*tunnel, s);

  std::printf("short direct connections for %.0f s (%llu done); direct client:\n", s.seconds,
              static_cast<unsigned long long>(done));
  watch(*direct, s);
  return 0;
}
