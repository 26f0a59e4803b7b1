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
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/inbound/bench_process.hpp"
#include "bench/inbound/load.hpp"
#include "vrax-crypto/hex.hpp"
#include "vrax-crypto/x25519.hpp"

namespace {

using namespace vrax;
using namespace vrax::bench;
using namespace std::chrono_literals;

constexpr const char* user = "00112233445566778899aabbccddeeff";

struct Settings {
  double seconds = 5;
  std::size_t idle = 1000;
  std::uint64_t bytes = std::uint64_t{1} << 30;
  bool zero_rtt_wait = false;
  std::string bin_dir = VRAX_BIN_DIR;
  std::set<std::string> parts;
};

std::string path_in_scratch(const std::string& name) { return scratch_dir() + "/" + name; }

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

struct Tunnel {
  std::uint16_t client_port = 0;
  std::unique_ptr<ChildProcess> server;
  std::unique_ptr<ChildProcess> client;
};

// start_tunnel: a reality-mode vrax-server and a vrax-client whose default
// route is that server; the pool carries 1,024 streams so the idle test fits.
Tunnel start_tunnel(const Settings& s) {
  Tunnel t;
  const auto key = crypto::x25519_generate();
  const std::uint16_t server_port = free_port();
  const std::string server_config = path_in_scratch("tunnel-server.toml");
  write_file(server_config, "listen = \"127.0.0.1:" + std::to_string(server_port) +
                                "\"\nmode = \"reality\"\nallow_targets = \"loopback\"\nusers = [\"" + user +
                                "\"]\nreality_private_key = \"" + crypto::encode_hex(key.private_key) + "\"\n");
  t.server =
      std::make_unique<ChildProcess>(std::vector<std::string>{s.bin_dir + "/vrax-server", "--config", server_config},
                                     path_in_scratch("tunnel-server.log"));
  wait_for_port(server_port);

  t.client_port = free_port();
  const std::string client_config = path_in_scratch("tunnel-client.toml");
  write_file(client_config, "mixed_listen = \"127.0.0.1:" + std::to_string(t.client_port) +
                                "\"\npool_max_streams_per_conn = 256\npool_max_size = 4\n" +
                                (s.zero_rtt_wait ? "" : "zero_rtt_max = 0\n") +
                                "\n[[upstreams]]\nid = \"bench\"\nserver = \"127.0.0.1:" + std::to_string(server_port) +
                                "\"\nsni = \"www.example.org\"\nuuid = \"" + user +
                                "\"\nmode = \"reality\"\nmasquerade_domain = \"www.example.org\"\n"
                                "reality_public_key = \"" +
                                crypto::encode_hex(key.public_key) +
                                "\"\n\n[routing]\ndefault_action = { kind = \"proxy\", upstream = \"bench\" }\n");
  t.client = std::make_unique<ChildProcess>(
      std::vector<std::string>{s.bin_dir + "/vrax-client", "--config", client_config},
      path_in_scratch("tunnel-client.log"),
      std::vector<std::string>{"VRAX_CONTROL_PATH=" + path_in_scratch("tunnel-client.ctl")});
  wait_for_port(t.client_port);
  return t;
}

struct RateResult {
  std::uint64_t done = 0;
  std::uint64_t failures = 0;
  double seconds = 0;
};

RateResult connection_rate(ProxyPath path, std::uint16_t source_port, double seconds) {
  asio::io_context ctx;
  RateResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (int worker = 0; worker < 16; ++worker)
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          while (std::chrono::steady_clock::now() < deadline) {
            auto flow = co_await open_flow(path, source_port, 1024);
            if (flow && co_await drain(*flow) == 1024) ++r.done;
            else ++r.failures;
          }
        },
        asio::detached);
  const auto start = std::chrono::steady_clock::now();
  ctx.run();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// idle_connections opens `count` flows that each take a 1 KiB answer and then
// stay open; they close when the returned sockets go.
std::vector<asio::ip::tcp::socket> idle_connections(asio::io_context& ctx, ProxyPath path, std::uint16_t source_port,
                                                    std::size_t count) {
  std::vector<asio::ip::tcp::socket> held;
  std::size_t next = 0;
  for (int worker = 0; worker < 16; ++worker)
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          while (next < count) {
            ++next;
            auto flow = co_await open_flow(path, source_port, 1024 | hold_open);
            if (!flow) continue;
            std::array<std::uint8_t, 1024> answer{};
            auto [ec, n] = co_await asio::async_read(*flow, asio::buffer(answer),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
            if (!ec) held.push_back(std::move(*flow));
          }
        },
        asio::detached);
  ctx.run();
  return held;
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
  if (!tunnel.server->running() || !tunnel.client->running() || !wait_for_port(tunnel.client_port)) {
    std::fprintf(stderr, "the tunnel did not start; logs in %s\n", scratch_dir().c_str());
    return 1;
  }
  const ProxyPath path{tunnel.client_port, true};
  connection_rate(path, source.port(), 0.5);  // a warm pool

  if (s.parts.contains("rate")) {
    const double client_before = tunnel.client->cpu_seconds();
    const double server_before = tunnel.server->cpu_seconds();
    const RateResult r = connection_rate(path, source.port(), s.seconds);
    const double client_cpu = tunnel.client->cpu_seconds() - client_before;
    const double server_cpu = tunnel.server->cpu_seconds() - server_before;
    const double each = r.done == 0 ? 0 : 1e6 / static_cast<double>(r.done);
    std::printf("short connections through the tunnel (1 KiB answer, 16 in flight, %.0f s):\n", s.seconds);
    std::printf("  %9.0f conn/s  (%llu failed)\n", static_cast<double>(r.done) / r.seconds,
                static_cast<unsigned long long>(r.failures));
    std::printf("  CPU per connection: %6.0f us client + %6.0f us server = %6.0f us\n", client_cpu * each,
                server_cpu * each, (client_cpu + server_cpu) * each);
  }
  if (s.parts.contains("bulk")) {
    const double client_before = tunnel.client->cpu_seconds();
    const double server_before = tunnel.server->cpu_seconds();
    asio::io_context ctx;
    std::uint64_t received = 0;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto flow = co_await open_flow(path, source.port(), s.bytes);
          if (flow) received = co_await drain(*flow);
        },
        asio::detached);
    const auto start = std::chrono::steady_clock::now();
    ctx.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double gib = static_cast<double>(received) / (1024.0 * 1024.0 * 1024.0);
    const double client_cpu = tunnel.client->cpu_seconds() - client_before;
    const double server_cpu = tunnel.server->cpu_seconds() - server_before;
    std::printf("bulk download through the tunnel (%.2f GiB%s):\n", gib, received == s.bytes ? "" : ", INCOMPLETE");
    std::printf("  %9.0f MB/s  CPU per GiB: %.2f s client + %.2f s server\n",
                static_cast<double>(received) / 1e6 / seconds, gib > 0 ? client_cpu / gib : 0.0,
                gib > 0 ? server_cpu / gib : 0.0);
  }
  if (s.parts.contains("memory")) {
    std::this_thread::sleep_for(500ms);
    const std::vector<const ChildProcess*> server{tunnel.server.get()};
    const std::size_t before = resident_bytes(server);
    asio::io_context ctx;
    auto held = idle_connections(ctx, path, source.port(), s.idle);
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
