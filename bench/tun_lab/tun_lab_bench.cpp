// TUN mode of a real vrax-client in a namespace lab (pc -- router -- net, the
// lab of the end-to-end tests), side by side in one run:
//   bulk    one download of --bytes from a source in "net" by a client in
//           "pc" that knows no proxy (captured by TUN), beside the same
//           download through the SOCKS5 port of the same vrax-client;
//   direct  the same through TUN with split_direct and a direct rule, beside
//           kernel TCP over the same veths with no vrax-client running;
//   rate    short connections (open, 1 KiB answer, close; 16 in flight)
//           through TUN and through the SOCKS5 port, on a warm pool;
//   memory  the client's resident size per idle captured TCP connection.
// CPU is user + system time of vrax-client and vrax-server. Offloads of the
// lab's veths are switched off (ethtool) so that the kernel's figure is one
// of segments of the same size as TUN's.
// Usage: tun_lab_bench [bulk] [direct] [rate] [memory] [--bytes N]
//        [--seconds S] [--idle N] [--rounds N] [--tun-mtu N [--set-device-mtu]]
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/inbound/bench_process.hpp"
#include "bench/inbound/load.hpp"
#include "bench/tun_lab/lab_vrax.hpp"
#include "tests/e2e/netns_lab.hpp"

namespace {

using namespace vrax::bench;
using namespace std::chrono_literals;

constexpr double gib = 1024.0 * 1024.0 * 1024.0;

struct Settings {
  std::uint64_t bytes = std::uint64_t{1} << 30;
  double seconds = 10;
  std::size_t idle = 1000;
  int rounds = 2;
  std::string tun_mtu;  // empty: the client's default
  // device_mtu: the MTU of --tun-mtu, which --set-device-mtu also gives the
  // device from outside: the client leaves a Linux device at the kernel's 1500.
  std::string device_mtu;
  bool set_device_mtu = false;
  std::set<std::string> parts;
};

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc) s.bytes = std::stoull(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) s.seconds = std::stod(argv[++i]);
    else if (a == "--idle" && i + 1 < argc) s.idle = std::stoull(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) s.rounds = std::max(1, std::stoi(argv[++i]));
    else if (a == "--tun-mtu" && i + 1 < argc) {
      s.device_mtu = std::to_string(std::stoul(argv[++i]));
      s.tun_mtu = "mtu = " + s.device_mtu + "\n";
    } else if (a == "--set-device-mtu") s.set_device_mtu = true;
    else s.parts.insert(a);
  }
  if (s.parts.empty()) s.parts = {"bulk", "direct", "rate", "memory"};
  return s;
}

struct Bulk {
  std::uint64_t bytes = 0;
  double seconds = 0;
  double cpu = 0;
  bool complete = true;

  double mb_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
  double cpu_per_gib() const { return bytes > 0 ? cpu / (static_cast<double>(bytes) / gib) : 0; }
  void add(const Bulk& other) {
    bytes += other.bytes;
    seconds += other.seconds;
    cpu += other.cpu;
    complete = complete && other.complete;
  }
};

struct Rate {
  double per_second = 0;
  std::uint64_t failures = 0;
  double cpu_us_per_connection = 0;
};

class Runner {
 public:
  Runner(const e2e::NamespaceLab& lab, std::uint16_t source_port) : lab_(lab), source_port_(source_port) {}

  // captured: a path that names the source itself, as a program that knows
  // no proxy would; socks5: the same source through the client's port.
  ProxyPath captured() const { return {source_port_, false, false, web_ip(), web_ip()}; }
  ProxyPath socks5() const { return {socks_port, true, false, asio::ip::address_v4::loopback(), web_ip()}; }

  Bulk bulk(ProxyPath path, std::uint64_t bytes, const std::vector<const ChildProcess*>& measured) const {
    const double cpu_before = cpu_seconds(measured);
    LoadRun run;
    in_namespace(lab_.pc(), [&] { run = download(path, source_port_, bytes, 1); });
    return {run.done, run.seconds, cpu_seconds(measured) - cpu_before, run.done == bytes};
  }

  Rate rate(ProxyPath path, double seconds, const std::vector<const ChildProcess*>& measured) const {
    const double cpu_before = cpu_seconds(measured);
    LoadRun run;
    in_namespace(lab_.pc(), [&] { run = short_connections(path, source_port_, seconds); });
    const double cpu = cpu_seconds(measured) - cpu_before;
    return {static_cast<double>(run.done) / run.seconds, run.failures,
            run.done == 0 ? 0 : cpu * 1e6 / static_cast<double>(run.done)};
  }

  // idle_bytes: (resident size with `count` connections held open after a
  // 1 KiB answer each - before) / count; `held` says how many opened.
  double idle_bytes(ProxyPath path, std::size_t count, const ChildProcess& measured, std::size_t& held) const {
    double per_connection = 0;
    in_namespace(lab_.pc(), [&] {
      asio::io_context ctx;
      std::this_thread::sleep_for(500ms);
      const double before = static_cast<double>(measured.resident_bytes());
      const auto sockets = hold_connections(ctx, path, source_port_, count, 16);
      std::this_thread::sleep_for(1s);
      const double after = static_cast<double>(measured.resident_bytes());
      held = sockets.size();
      if (held > 0) per_connection = (after - before) / static_cast<double>(held);
    });
    return per_connection;
  }

 private:
  static asio::ip::address_v4 web_ip() { return asio::ip::make_address_v4(e2e::lab_web_ip); }
  const e2e::NamespaceLab& lab_;
  std::uint16_t source_port_;
};

void print_bulk(const char* name, const Bulk& b) {
  std::printf("  %-34s %8.0f MB/s %7.2f CPU-s/GiB%s\n", name, b.mb_per_s(), b.cpu_per_gib(),
              b.complete ? "" : "  (INCOMPLETE)");
}

void print_rate(const char* name, const Rate& r) {
  std::printf("  %-34s %8.0f conn/s %7.0f us CPU/conn  (%llu failed)\n", name, r.per_second, r.cpu_us_per_connection,
              static_cast<unsigned long long>(r.failures));
}

// show_adapter prints the client's adapter line and the device's MTU as the
// kernel has it, after setting it when asked.
void show_adapter(const e2e::NamespaceLab& lab, const Vrax& vrax, const Settings& s) {
  if (s.set_device_mtu && !s.device_mtu.empty())
    lab.ok_shell(lab.pc(), "ip link set " + std::string(tun_device) + " mtu " + s.device_mtu);
  std::string link = lab.shell(lab.pc(), "ip -o link show " + std::string(tun_device));
  const auto at = link.find(" mtu ");
  link = at == std::string::npos ? "?" : link.substr(at + 5, link.find(' ', at + 5) - at - 5);
  std::printf("%s; device MTU %s%s\n", vrax.adapter_line().c_str(), link.c_str(),
              s.set_device_mtu ? " (set by the benchmark)" : "");
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raise_open_file_limit();
  std::printf("load average at start: %s\n", load_average().c_str());

  // Declared first, so deleted last: processes and sockets go before the namespaces.
  e2e::NamespaceLab lab;
  if (!lab.ok()) {
    std::fprintf(stderr, "namespace lab: %s\n", lab.why_not().c_str());
    return 1;
  }
  const bool offloads_off = switch_offloads_off(lab);
  std::printf("veth offloads (tso, gso, gro): %s\n", offloads_off ? "off" : "could not be switched (no ethtool)");
  std::unique_ptr<ByteSource> source;
  if (!in_namespace(lab.net(),
                    [&] { source = std::make_unique<ByteSource>(asio::ip::make_address_v4(e2e::lab_web_ip)); })) {
    std::fprintf(stderr, "could not enter %s\n", lab.net().c_str());
    return 1;
  }
  const Runner runner(lab, source->port());
  Vrax vrax(lab);
  if (!vrax.server_ready()) {
    std::fprintf(stderr, "vrax-server did not start; logs in %s\n", scratch_dir().c_str());
    return 1;
  }

  Bulk tun, socks, tun_direct, kernel;
  Rate tun_rate, socks_rate;
  double idle_tun = 0, idle_socks = 0;
  std::size_t held_tun = 0, held_socks = 0;

  if (s.parts.contains("direct")) {
    for (int round = 0; round < s.rounds; ++round) kernel.add(runner.bulk(runner.captured(), s.bytes, {}));
    std::printf("kernel TCP pc -> net, no vrax-client, %d x %.2f GiB:\n", s.rounds, static_cast<double>(s.bytes) / gib);
    print_bulk("kernel TCP", kernel);
  }

  const bool tunnel_parts = s.parts.contains("bulk") || s.parts.contains("rate") || s.parts.contains("memory");
  if (tunnel_parts) {
    if (!vrax.start_client("tunnel", s.tun_mtu, "")) {
      std::fprintf(stderr, "vrax-client did not come up; log: %s\n", read_file(vrax.client_log()).c_str());
      return 1;
    }
    show_adapter(lab, vrax, s);
    // One short flow each way, so that lazy set-up is paid before measuring.
    runner.rate(runner.captured(), 0.5, {});
    runner.rate(runner.socks5(), 0.5, {});
  }
  if (s.parts.contains("bulk")) {
    for (int round = 0; round < s.rounds; ++round) {
      tun.add(runner.bulk(runner.captured(), s.bytes, vrax.both()));
      socks.add(runner.bulk(runner.socks5(), s.bytes, vrax.both()));
    }
    std::printf("bulk download through the tunnel, %d x %.2f GiB each, alternating:\n", s.rounds,
                static_cast<double>(s.bytes) / gib);
    print_bulk("TUN", tun);
    print_bulk("SOCKS5 port", socks);
  }
  if (s.parts.contains("rate")) {
    tun_rate = runner.rate(runner.captured(), s.seconds, vrax.both());
    socks_rate = runner.rate(runner.socks5(), s.seconds, vrax.both());
    std::printf("short connections through the tunnel (1 KiB answer, 16 in flight, %.0f s each):\n", s.seconds);
    print_rate("TUN", tun_rate);
    print_rate("SOCKS5 port", socks_rate);
  }
  if (s.parts.contains("memory")) {
    idle_tun = runner.idle_bytes(runner.captured(), s.idle, vrax.client(), held_tun);
    idle_socks = runner.idle_bytes(runner.socks5(), s.idle, vrax.client(), held_socks);
    std::printf("vrax-client resident memory per idle connection through the tunnel:\n");
    std::printf("  %-34s %8.1f KiB  (%zu held)\n", "TUN (captured TCP)", idle_tun / 1024.0, held_tun);
    std::printf("  %-34s %8.1f KiB  (%zu held)\n", "SOCKS5 port", idle_socks / 1024.0, held_socks);
  }

  if (s.parts.contains("direct")) {
    if (!vrax.start_client("split", "split_direct = true\n" + s.tun_mtu,
                           "[[routing.rules]]\nmatch_cidr = [\"198.51.100.0/24\"]\naction = { kind = \"direct\" }\n")) {
      std::fprintf(stderr, "vrax-client (split_direct) did not come up; log: %s\n",
                   read_file(vrax.client_log()).c_str());
      return 1;
    }
    show_adapter(lab, vrax, s);
    runner.rate(runner.captured(), 0.5, {});
    for (int round = 0; round < s.rounds; ++round)
      tun_direct.add(runner.bulk(runner.captured(), s.bytes, {&vrax.client()}));
    std::printf("bulk download through TUN, split_direct and a direct rule, %d x %.2f GiB:\n", s.rounds,
                static_cast<double>(s.bytes) / gib);
    print_bulk("TUN, direct egress (client CPU)", tun_direct);
  }
  vrax.stop_client();

  std::printf("\nsummary (load average at end: %s):\n", load_average().c_str());
  if (s.parts.contains("bulk") && socks.mb_per_s() > 0 && socks.cpu_per_gib() > 0) {
    const double speed = tun.mb_per_s() / socks.mb_per_s();
    const double cpu = tun.cpu_per_gib() / socks.cpu_per_gib();
    std::printf("  TUN / SOCKS5 bulk rate          %5.2f  (target >= 0.80: %s)\n", speed, verdict(speed >= 0.8));
    std::printf("  TUN / SOCKS5 CPU per GiB        %5.2f  (target <= 1.30: %s)\n", cpu, verdict(cpu <= 1.3));
  }
  if (s.parts.contains("direct") && kernel.mb_per_s() > 0) {
    const double speed = tun_direct.mb_per_s() / kernel.mb_per_s();
    std::printf("  TUN direct / kernel bulk rate   %5.2f  (target >= 0.50: %s)\n", speed, verdict(speed >= 0.5));
  }
  if (s.parts.contains("rate") && socks_rate.per_second > 0)
    std::printf("  TUN / SOCKS5 connection rate    %5.2f\n", tun_rate.per_second / socks_rate.per_second);
  if (s.parts.contains("memory"))
    std::printf("  KiB per idle TUN connection   %7.1f  (target <= 32: %s)\n", idle_tun / 1024.0,
                verdict(held_tun == s.idle && idle_tun <= 32 * 1024.0));
  return 0;
}
