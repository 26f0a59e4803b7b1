// The local proxy port side by side with the programs users compare it to,
// in one run on loopback:
//   bulk   one download of --bytes through SOCKS5 -> tunnel -> vrax-server ->
//          source, in 1 and 8 parallel streams, beside stunnel4 (TLS 1.3,
//          AES-128-GCM) carrying the same bytes; and through SOCKS5 on a
//          direct route, beside dante and microsocks;
//   rate   short connections (open, 1 KiB answer, close; 16 in flight) on a
//          direct route and through the warm tunnel, beside dante and
//          microsocks, and over HTTP CONNECT beside tinyproxy;
//   memory resident size per idle proxied connection, --idle of them, each
//          after one 1 KiB exchange (the keep-alive case).
// CPU is user + system time of the proxy processes only (client and server
// for the tunnel, both stunnels); the source and the SOCKS5 clients run in
// this process for every contestant alike.
// Usage: inbound_bench [bulk] [rate] [memory] [--bytes N] [--seconds S] [--idle N] [--only NAME]
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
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

constexpr double gib = 1024.0 * 1024.0 * 1024.0;

struct Settings {
  std::uint64_t bytes = std::uint64_t{1} << 30;
  double seconds = 5;
  std::size_t idle = 1000;
  std::set<std::string> parts;
  std::string only;  // run only contestants whose name contains this
};

// A proxy under test: where to connect, and the processes that do the work.
struct Contestant {
  std::string name;
  ProxyPath path;
  std::vector<std::unique_ptr<ChildProcess>> processes;

  std::vector<const ChildProcess*> all() const {
    std::vector<const ChildProcess*> out;
    for (const auto& p : processes) out.push_back(p.get());
    return out;
  }
  bool ready() const {
    for (const auto& p : processes)
      if (!p->running()) return false;
    return wait_for_port(path.port);
  }
};

// A vrax-client whose default route is the tunnel (or direct). The pool may
// carry 1,024 streams so that the idle test fits in it.
Contestant start_vrax_client(const std::string& name, const VraxServer& server, bool tunnel,
                             const std::string& extra_root_keys = "") {
  Contestant c{name, {free_port(), true}, {}};
  c.processes.push_back(
      bench::start_vrax_client(VRAX_BIN_DIR, name, c.path.port, server, tunnel,
                               "pool_max_streams_per_conn = 256\npool_max_size = 4\n" + extra_root_keys));
  return c;
}

std::optional<Contestant> start_stunnel(std::uint16_t source_port) {
  if (!program_exists("stunnel4")) return std::nullopt;
  const std::string dir = scratch_dir();
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
                   "-keyout " +
                   dir + "/st.key -out " + dir + "/st.pem >/dev/null 2>&1")
                      .c_str()) != 0)
    return std::nullopt;
  const std::uint16_t server_port = free_port();
  Contestant c{"stunnel4", {free_port(), false}, {}};
  const std::string common =
      "foreground = yes\npid =\nsslVersion = TLSv1.3\nciphersuites = TLS_AES_128_GCM_SHA256\n"
      "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
  write_file(dir + "/st-server.conf", common + "[s]\naccept = 127.0.0.1:" + std::to_string(server_port) +
                                          "\nconnect = 127.0.0.1:" + std::to_string(source_port) + "\ncert = " + dir +
                                          "/st.pem\nkey = " + dir + "/st.key\n");
  write_file(dir + "/st-client.conf", common + "[c]\nclient = yes\naccept = 127.0.0.1:" + std::to_string(c.path.port) +
                                          "\nconnect = 127.0.0.1:" + std::to_string(server_port) + "\n");
  c.processes.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"stunnel4", dir + "/st-server.conf"},
                                                       dir + "/st-server.log"));
  c.processes.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"stunnel4", dir + "/st-client.conf"},
                                                       dir + "/st-client.log"));
  wait_for_port(server_port);
  return c;
}

std::optional<Contestant> start_dante() {
  const std::string program = program_exists("danted")             ? "danted"
                              : program_exists("/usr/sbin/danted") ? "/usr/sbin/danted"
                                                                   : "";
  if (program.empty()) return std::nullopt;
  Contestant c{"dante", {free_port(), true}, {}};
  const std::string config = path_in_scratch("danted.conf");
  std::string text = "logoutput: " + path_in_scratch("danted.log") +
                     "\ninternal: 127.0.0.1 port = " + std::to_string(c.path.port) +
                     "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
  if (geteuid() == 0) text += "user.privileged: root\nuser.unprivileged: nobody\n";
  text += "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\nsocks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n";
  write_file(config, text);
  c.processes.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{program, "-f", config, "-p", path_in_scratch("danted.pid")},
      path_in_scratch("danted.out")));
  return c;
}

std::optional<Contestant> start_microsocks() {
  if (!program_exists("microsocks")) return std::nullopt;
  Contestant c{"microsocks", {free_port(), true}, {}};
  c.processes.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(c.path.port)},
      path_in_scratch("microsocks.log")));
  return c;
}

// tinyproxy: the HTTP CONNECT peer.
std::optional<Contestant> start_tinyproxy() {
  if (!program_exists("tinyproxy")) return std::nullopt;
  Contestant c{"tinyproxy", {free_port(), false, true}, {}};
  const std::string config = path_in_scratch("tinyproxy.conf");
  std::string text = "Port " + std::to_string(c.path.port) +
                     "\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 1024\nLogLevel Critical\nTimeout 60\n";
  if (geteuid() == 0) text += "User nobody\nGroup nogroup\n";
  write_file(config, text);
  c.processes.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", config},
                                                       path_in_scratch("tinyproxy.log")));
  return c;
}

// --- measurements -----------------------------------------------------------

struct BulkResult {
  double mb_per_s = 0;
  double cpu_per_gib = 0;
  bool complete = false;
};

BulkResult bulk(const Contestant& c, std::uint16_t source_port, std::uint64_t bytes, std::size_t streams) {
  const double cpu_before = cpu_seconds(c.all());
  const LoadRun run = download(c.path, source_port, bytes, streams);
  const double cpu = cpu_seconds(c.all()) - cpu_before;
  BulkResult r;
  r.complete = run.done == bytes / streams * streams;
  r.mb_per_s = static_cast<double>(run.done) / 1e6 / run.seconds;
  r.cpu_per_gib = run.done == 0 ? 0 : cpu / (static_cast<double>(run.done) / gib);
  return r;
}

struct RateResult {
  double per_second = 0;
  std::uint64_t failures = 0;
  double cpu_us_per_connection = 0;  // the proxy's processes
};

RateResult connection_rate(ProxyPath path, const std::vector<const ChildProcess*>& measured, std::uint16_t source_port,
                           double seconds) {
  const double cpu_before = cpu_seconds(measured);
  const LoadRun run = short_connections(path, source_port, seconds);
  const double cpu = cpu_seconds(measured) - cpu_before;
  return {static_cast<double>(run.done) / run.seconds, run.failures,
          run.done == 0 ? 0 : cpu * 1e6 / static_cast<double>(run.done)};
}

RateResult connection_rate(const Contestant& c, std::uint16_t source_port, double seconds) {
  return connection_rate(c.path, c.all(), source_port, seconds);
}

void print_rate(const std::string& name, const RateResult& r) {
  std::printf("  %-28s %9.0f conn/s  %7.0f us CPU/conn  (%llu failed)\n", name.c_str(), r.per_second,
              r.cpu_us_per_connection, static_cast<unsigned long long>(r.failures));
}

struct MemoryResult {
  double bytes_per_connection = 0;
  std::size_t opened = 0;
};

MemoryResult idle_memory(const Contestant& c, const std::vector<const ChildProcess*>& measured,
                         std::uint16_t source_port, std::size_t count) {
  asio::io_context ctx;
  std::this_thread::sleep_for(300ms);
  const std::size_t before = resident_bytes(measured);
  const auto held = hold_connections(ctx, c.path, source_port, count, 16);
  std::this_thread::sleep_for(500ms);
  const std::size_t after = resident_bytes(measured);
  MemoryResult r;
  r.opened = held.size();
  if (!held.empty())
    r.bytes_per_connection =
        (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(held.size());
  return r;
}

void print_bulk(const std::string& name, const BulkResult& r) {
  std::printf("  %-28s %9.0f MB/s %9.2f CPU-s/GiB%s\n", name.c_str(), r.mb_per_s, r.cpu_per_gib,
              r.complete ? "" : "   (INCOMPLETE)");
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc) s.bytes = std::stoull(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) s.seconds = std::stod(argv[++i]);
    else if (a == "--idle" && i + 1 < argc) s.idle = std::stoull(argv[++i]);
    else if (a == "--only" && i + 1 < argc) s.only = argv[++i];
    else s.parts.insert(a);
  }
  if (s.parts.empty()) s.parts = {"bulk", "rate", "memory"};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raise_open_file_limit();
  ByteSource source;
  auto server = start_vrax_server(VRAX_BIN_DIR, "vrax-server");
  auto tunnel = start_vrax_client("vrax tunnel", server, true);
  auto direct = start_vrax_client("vrax direct", server, false);
  // SOCKS5 clients send nothing before the success reply, so the early-data
  // wait costs every tunnelled connection its 50 ms; this one shows the rest.
  auto tunnel_no_wait = start_vrax_client("vrax tunnel, zero_rtt_max 0", server, true, "zero_rtt_max = 0\n");
  auto stunnel = start_stunnel(source.port());
  auto dante = start_dante();
  auto microsocks = start_microsocks();
  auto tinyproxy = start_tinyproxy();
  if (!tunnel.ready() || !direct.ready() || !tunnel_no_wait.ready()) {
    std::fprintf(stderr, "vrax-client did not start; logs in %s\n", scratch_dir().c_str());
    return 1;
  }
  tunnel.processes.push_back(std::move(server.process));  // its CPU counts for the tunnel
  std::vector<const Contestant*> socks_peers;
  for (auto* peer : {&dante, &microsocks})
    if (*peer && (*peer)->ready()) socks_peers.push_back(&**peer);
    else std::printf("(%s not available)\n", *peer ? (*peer)->name.c_str() : "a SOCKS5 peer");
  const bool have_stunnel = stunnel && stunnel->ready();
  // One short flow each, so that pools are warm and lazy set-up is paid.
  for (const Contestant* c : {&tunnel, &direct, &tunnel_no_wait}) connection_rate(*c, source.port(), 0.2);

  auto wanted = [&](const std::string& name) { return s.only.empty() || name.find(s.only) != std::string::npos; };
  if (s.parts.contains("bulk")) {
    for (std::size_t streams : {1, 8}) {
      std::printf("bulk download of %.2f GiB, %zu stream(s):\n", static_cast<double>(s.bytes) / gib, streams);
      if (wanted("vrax tunnel")) print_bulk("vrax tunnel", bulk(tunnel, source.port(), s.bytes, streams));
      if (have_stunnel && wanted("stunnel4")) print_bulk("stunnel4", bulk(*stunnel, source.port(), s.bytes, streams));
      if (wanted("vrax direct")) print_bulk("vrax direct", bulk(direct, source.port(), s.bytes, streams));
      for (const Contestant* c : socks_peers)
        if (wanted(c->name)) print_bulk(c->name, bulk(*c, source.port(), s.bytes, streams));
    }
  }
  if (s.parts.contains("rate")) {
    std::printf("short connections (1 KiB answer, 16 in flight, %.0f s):\n", s.seconds);
    const auto direct_rate = connection_rate(direct, source.port(), s.seconds);
    print_rate("vrax direct", direct_rate);
    for (const Contestant* c : {&tunnel, &tunnel_no_wait}) {
      if (!wanted(c->name)) continue;
      const auto tunnel_rate = connection_rate(*c, source.port(), s.seconds);
      std::printf("  %-28s %9.0f conn/s  (%llu failed)  %.2f of direct\n", c->name.c_str(), tunnel_rate.per_second,
                  static_cast<unsigned long long>(tunnel_rate.failures),
                  direct_rate.per_second > 0 ? tunnel_rate.per_second / direct_rate.per_second : 0.0);
    }
    for (const Contestant* c : socks_peers)
      if (wanted(c->name)) print_rate(c->name, connection_rate(*c, source.port(), s.seconds));
    // The same proxy port spoken to with HTTP CONNECT, beside tinyproxy.
    if (wanted("vrax direct"))
      print_rate("vrax direct, HTTP CONNECT",
                 connection_rate({direct.path.port, false, true}, direct.all(), source.port(), s.seconds));
    if (tinyproxy && tinyproxy->ready() && wanted("tinyproxy"))
      print_rate("tinyproxy", connection_rate(*tinyproxy, source.port(), s.seconds));
    else if (!tinyproxy || !tinyproxy->ready()) std::printf("(tinyproxy not available)\n");
  }
  if (s.parts.contains("memory")) {
    std::printf("resident memory per idle connection (%zu connections, after a 1 KiB exchange):\n", s.idle);
    auto report = [&](const std::string& name, const Contestant& c, std::vector<const ChildProcess*> measured) {
      const auto r = idle_memory(c, measured, source.port(), s.idle);
      std::printf("  %-28s %9.1f KiB  (%zu held)\n", name.c_str(), r.bytes_per_connection / 1024.0, r.opened);
    };
    if (wanted("vrax direct")) report("vrax direct", direct, direct.all());
    if (wanted("vrax tunnel")) report("vrax tunnel (client)", tunnel, {tunnel.processes.front().get()});
    for (const Contestant* c : socks_peers)
      if (wanted(c->name)) report(c->name, *c, c->all());
  }
  return 0;
}
