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
constexpr double mib = 1024.0 * 1024.0;

struct Settings {
  std::uint64_t bytes = std::uint64_t{1} << 30;
  double seconds = 5;
  int watch = 60;
  int step = 5;
  std::size_t held = 400;
};

std::string path_in_scratch(const std::string& name) { return scratch_dir() + "/" + name; }
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

struct Server {
  std::uint16_t port = 0;
  std::string public_key_hex;
  std::unique_ptr<ChildProcess> process;
};

Server start_server() {
  Server s;
  const auto key = crypto::x25519_generate();
  s.port = free_port();
  s.public_key_hex = crypto::encode_hex(key.public_key);
  const std::string config = path_in_scratch("vrax-server.toml");
  write_file(config, "listen = \"127.0.0.1:" + std::to_string(s.port) +
                         "\"\nmode = \"reality\"\nallow_targets = \"loopback\"\nusers = [\"" + user +
                         "\"]\nreality_private_key = \"" + crypto::encode_hex(key.private_key) + "\"\n");
  s.process = std::make_unique<ChildProcess>(
      std::vector<std::string>{std::string(VRAX_BIN_DIR) + "/vrax-server", "--config", config},
      path_in_scratch("vrax-server.log"));
  wait_for_port(s.port);
  return s;
}

// start_client: a client whose default route is the tunnel (or direct). Each
// load gets a client of its own, so each figure shows one load's leftovers.
std::unique_ptr<ChildProcess> start_client(const std::string& name, std::uint16_t port, const Server& server,
                                           bool tunnel) {
  const std::string config = path_in_scratch(name + ".toml");
  write_file(config, "mixed_listen = \"127.0.0.1:" + std::to_string(port) +
                         "\"\npool_max_size = 16\npool_max_streams_per_conn = 32\n" +
                         "\n[[upstreams]]\nid = \"bench\"\nserver = \"127.0.0.1:" + std::to_string(server.port) +
                         "\"\nsni = \"www.example.org\"\nuuid = \"" + user +
                         "\"\nmode = \"reality\"\nmasquerade_domain = \"www.example.org\"\nreality_public_key = \"" +
                         server.public_key_hex + "\"\n\n[routing]\n" +
                         (tunnel ? "default_action = { kind = \"proxy\", upstream = \"bench\" }\n"
                                 : "default_action = { kind = \"direct\" }\n"));
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{std::string(VRAX_BIN_DIR) + "/vrax-client", "--config", config},
      path_in_scratch(name + ".log"), std::vector<std::string>{"VRAX_CONTROL_PATH=" + path_in_scratch(name + ".ctl")});
}

double bulk(ProxyPath path, std::uint16_t source_port, std::uint64_t bytes, std::size_t streams) {
  asio::io_context ctx;
  std::uint64_t received = 0;
  for (std::size_t i = 0; i < streams; ++i)
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto flow = co_await open_flow(path, source_port, bytes / streams);
          if (flow) received += co_await drain(*flow);
        },
        asio::detached);
  const auto start = std::chrono::steady_clock::now();
  ctx.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(received) / 1e6 / seconds;
}

// held_connections opens `count` tunnelled connections, 64 at a time, each
// after a 1 KiB answer, holds them all, then closes them: a browser's tabs.
std::size_t held_connections(ProxyPath path, std::uint16_t source_port, std::size_t count) {
  asio::io_context ctx;
  std::vector<asio::ip::tcp::socket> held;
  std::size_t next = 0;
  for (int worker = 0; worker < 64; ++worker)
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
  const std::size_t opened = held.size();
  held.clear();
  return opened;
}

std::uint64_t short_connections(ProxyPath path, std::uint16_t source_port, double seconds) {
  asio::io_context ctx;
  std::uint64_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (int worker = 0; worker < 16; ++worker)
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          while (std::chrono::steady_clock::now() < deadline) {
            auto flow = co_await open_flow(path, source_port, 1024);
            if (flow && co_await drain(*flow) == 1024) ++done;
          }
        },
        asio::detached);
  ctx.run();
  return done;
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
  auto server = start_server();
  const ProxyPath tunnel_path{free_port(), true};
  const ProxyPath direct_path{free_port(), true};
  auto tunnel = start_client("tunnel", tunnel_path.port, server, true);
  auto direct = start_client("direct", direct_path.port, server, false);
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

  const auto done = short_connections(direct_path, source.port(), s.seconds);
  const auto opened = held_connections(tunnel_path, source.port(), s.held);
  std::printf("%zu tunnelled connections held at once, then closed; tunnel client:\n", opened);
  watch(*tunnel, s);

  std::printf("short direct connections for %.0f s (%llu done); direct client:\n", s.seconds,
              static_cast<unsigned long long>(done));
  watch(*direct, s);
  return 0;
}
