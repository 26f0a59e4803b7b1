// What the tunnel costs per connection, client and vrax-server measured apart:
//   rate   short connections through the warm tunnel (open, 1 KiB answer,
//          close; 16 in flight) and the CPU time each costs both programs;
//   memory vrax-server's resident size per idle relayed connection, --idle of
//          them, each after one 1 KiB exchange;
//   bulk   one download of --bytes through the tunnel: throughput and the CPU
//          time per GiB of both programs.
// The client runs with zero_rtt_max = 0 (SOCKS5 clients send nothing before
// the reply, so the early-data wait only adds latency); --zero-rtt-wait keeps
// the default.
// --bin-dir runs the programs of another build (to compare two side by side).
// Usage: tunnel_bench [rate] [memory] [--seconds S] [--idle N] [--bytes N] [--zero-rtt-wait] [--bin-dir DIR]
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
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

struct Settings {
  double seconds = 5;
  std::size_t idle = 1000;
  std::uint64_t bytes = std::uint64_t{1} << 30;
  bool zero_rtt_wait = false;
  std::string bin_dir = VRAX_BIN_DIR;
  std::set<std::string> parts;
};

struct Tunnel {
  std::uint16_t client_port = 0;
  VraxServer server;
  std::unique_ptr<ChildProcess> client;
};

// start_tunnel: a vrax-server and a vrax-client whose default route is that
// server; the pool carries 1,024 streams so the idle test fits.
Tunnel start_tunnel(const Settings& s) {
  Tunnel t;
  t.server = start_vrax_server(s.bin_dir, "tunnel-server");
  t.client_port = free_port();
  t.client = start_vrax_client(s.bin_dir, "tunnel-client", t.client_port, t.server, true,
                               std::string("pool_max_streams_per_conn = 256\npool_max_size = 4\n") +
                                   (s.zero_rtt_wait ? "" : "zero_rtt_max = 0\n"));
  wait_for_port(t.client_port);
  return t;
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) s.seconds = std::stod(argv[++i]);
    else if (a == "--idle" && i + 1 < argc) s.idle = std::stoull(argv[++i]);
    else if (a == "--bytes" && i + 1 < argc) s.bytes = std::stoull(argv[++i]);
    else if (a == "--zero-rtt-wait") s.zero_rtt_wait = true;
    else if (a == "--bin-dir" && i + 1 < argc) s.bin_dir = argv[++i];
    else s.parts.insert(a);
  }
  if (s.parts.empty()) s.parts = {"rate", "memory", "bulk"};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raise_open_file_limit();
  ByteSource source;
  Tunnel tunnel = start_tunnel(s);
  if (!tunnel.server.process->running() || !tunnel.client->running() || !wait_for_port(tunnel.client_port)) {
    std::fprintf(stderr, "the tunnel did not start; logs in %s\n", scratch_dir().c_str());
    return 1;
  }
  const ProxyPath path{tunnel.client_port, true};
  short_connections(path, source.port(), 0.5);  // a warm pool

  if (s.parts.contains("rate")) {
    const double client_before = tunnel.client->cpu_seconds();
    const double server_before = tunnel.server.process->cpu_seconds();
    const LoadRun r = short_connections(path, source.port(), s.seconds);
    const double client_cpu = tunnel.client->cpu_seconds() - client_before;
    const double server_cpu = tunnel.server.process->cpu_seconds() - server_before;
    const double each = r.done == 0 ? 0 : 1e6 / static_cast<double>(r.done);
    std::printf("short connections through the tunnel (1 KiB answer, 16 in flight, %.0f s):\n", s.seconds);
    std::printf("  %9.0f conn/s  (%llu failed)\n", static_cast<double>(r.done) / r.seconds,
                static_cast<unsigned long long>(r.failures));
    std::printf("  CPU per connection: %6.0f us client + %6.0f us server = %6.0f us\n", client_cpu * each,
                server_cpu * each, (client_cpu + server_cpu) * each);
  }
  if (s.parts.contains("bulk")) {
    const double client_before = tunnel.client->cpu_seconds();
    const double server_before = tunnel.server.process->cpu_seconds();
    const LoadRun r = download(path, source.port(), s.bytes, 1);
    const std::uint64_t received = r.done;
    const double seconds = r.seconds;
    const double gib = static_cast<double>(received) / (1024.0 * 1024.0 * 1024.0);
    const double client_cpu = tunnel.client->cpu_seconds() - client_before;
    const double server_cpu = tunnel.server.process->cpu_seconds() - server_before;
    std::printf("bulk download through the tunnel (%.2f GiB%s):\n", gib, received == s.bytes ? "" : ", INCOMPLETE");
    std::printf("  %9.0f MB/s  CPU per GiB: %.2f s client + %.2f s server\n",
                static_cast<double>(received) / 1e6 / seconds, gib > 0 ? client_cpu / gib : 0.0,
                gib > 0 ? server_cpu / gib : 0.0);
  }
  if (s.parts.contains("memory")) {
    std::this_thread::sleep_for(500ms);
    const std::vector<const ChildProcess*> server{tunnel.server.process.get()};
    const std::size_t before = resident_bytes(server);
    asio::io_context ctx;
    auto held = hold_connections(ctx, path, source.port(), s.idle, 16);
    std::this_thread::sleep_for(500ms);
    const std::size_t after = resident_bytes(server);
    const double per =
        held.empty() ? 0
                     : (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(held.size());
    std::printf("vrax-server resident memory per idle relayed connection (%zu held, after a 1 KiB exchange):\n",
                held.size());
    std::printf("  %9.1f KiB\n", per / 1024.0);
  }
  return 0;
}
