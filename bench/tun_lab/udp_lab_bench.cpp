// UDP of TUN mode with a real vrax-client in the namespace lab (pc -- router
// -- net), side by side in one run:
//   tunnel  1,200-byte datagrams from a socket in "pc" that knows no proxy
//           (captured by TUN, carried over a UDP association to vrax-server)
//           to an echo server in "net", beside the same load through the
//           client's SOCKS5 UDP ASSOCIATE: echoes per second, loss, round
//           trip p50/p99 and CPU per datagram;
//   direct  the same to a public game port with split_direct and a direct
//           rule, beside the kernel's own path over the same veths with no
//           vrax-client running;
//   routes  host-route installations per second while one socket sends a
//           datagram to each of --destinations distinct addresses that a
//           direct rule sends out (240.0.0.0/22, routed into "net"), on a
//           system whose direct sockets need host routes at all.
// A window of datagrams stays in flight; a datagram not echoed within 200 ms
// is lost and the window is filled again.
// Usage: udp_lab_bench [tunnel] [direct] [routes] [--seconds S] [--window N]
//        [--payload N] [--rounds N] [--destinations N]
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "bench/inbound/bench_process.hpp"
#include "bench/tun_lab/lab_vrax.hpp"
#include "bench/tun_lab/udp_load.hpp"
#include "platform/socket_options.hpp"
#include "tests/e2e/netns_lab.hpp"
#include "tests/e2e/udp_echo.hpp"

namespace {

using namespace vrax::bench;
using namespace std::chrono_literals;

constexpr std::uint16_t echo_port = 9999;
constexpr std::uint16_t game_port = 7777;  // a public game port: direct UDP may use it
constexpr const char* route_block = "240.0.0.0/22";
constexpr std::size_t route_block_size = 4 * 254;  // .1 to .254 of each /24

struct Settings {
  UdpLoadSettings load;
  int rounds = 2;
  std::size_t destinations = 1000;
  std::set<std::string> parts;
};

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) s.load.seconds = std::stod(argv[++i]);
    else if (a == "--window" && i + 1 < argc) s.load.window = std::max(1, std::stoi(argv[++i]));
    else if (a == "--payload" && i + 1 < argc) s.load.payload = std::stoul(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) s.rounds = std::max(1, std::stoi(argv[++i]));
    else if (a == "--destinations" && i + 1 < argc)
      s.destinations = std::min(route_block_size, static_cast<std::size_t>(std::stoul(argv[++i])));
    else s.parts.insert(a);
  }
  if (s.parts.empty()) s.parts = {"tunnel", "direct", "routes"};
  return s;
}

// Figures of one path, added up over rounds.
struct Udp {
  std::uint64_t sent = 0, echoed = 0;
  double seconds = 0, cpu = 0, p50 = 0, p99 = 0;
  int rounds = 0;
  std::string failure;

  double per_second() const { return seconds > 0 ? static_cast<double>(echoed) / seconds : 0; }
  void add(const UdpLoadResult& r, double cpu_seconds) {
    if (!r.ok) failure = r.why_not;
    sent += r.sent;
    echoed += r.echoed;
    seconds += r.seconds;
    cpu += cpu_seconds;
    // The round's percentiles, averaged: each round has the same length.
    p50 = (p50 * rounds + r.p50_us) / (rounds + 1);
    p99 = (p99 * rounds + r.p99_us) / (rounds + 1);
    ++rounds;
  }
};

Udp& measure(Udp& into, const std::string& ns, UdpTarget target, std::optional<SocksRelay> socks,
             const UdpLoadSettings& load, const std::vector<const ChildProcess*>& measured) {
  const double before = cpu_seconds(measured);
  const auto result = udp_echo_load(ns, std::move(target), socks, load);
  into.add(result, cpu_seconds(measured) - before);
  return into;
}

void print_udp(const char* name, const Udp& u) {
  if (!u.failure.empty()) {
    std::printf("  %-30s FAILED: %s\n", name, u.failure.c_str());
    return;
  }
  const double cpu_us = u.echoed > 0 ? u.cpu * 1e6 / static_cast<double>(u.echoed) : 0;
  std::printf("  %-30s %9.0f dgram/s  lost %llu of %llu  RTT p50 %6.0f us  p99 %6.0f us  %5.1f us CPU/dgram\n", name,
              u.per_second(), static_cast<unsigned long long>(u.sent - u.echoed),
              static_cast<unsigned long long>(u.sent), u.p50, u.p99, cpu_us);
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

std::string nth_route_address(std::size_t n) {
  // 240.0.0.1 onwards, skipping the block's .0 and .255 of each /24.
  const std::size_t third = n / 254, fourth = n % 254 + 1;
  return "240.0." + std::to_string(third) + "." + std::to_string(fourth);
}

// lab_routes_into_net makes the route block local to "net" and routes it
// there from the router: every destination answers inside the lab.
bool lab_routes_into_net(const e2e::NamespaceLab& lab) {
  return lab.ok_shell(lab.router(), std::string("ip route add ") + route_block + " via 100.64.0.2") &&
         lab.ok_shell(lab.net(), std::string("ip route add local ") + route_block + " dev lo");
}

std::size_t block_routes_in_pc(const e2e::NamespaceLab& lab) {
  const auto text = lab.shell(lab.pc(), "ip -4 route show | grep -c \"^240\\.0\\.\"");
  return text.empty() ? 0 : std::stoul(text);
}

struct RouteRate {
  std::size_t installed = 0;
  double seconds = 0;
};

// route_rate: one datagram to each destination from one socket, then the
// time until pc's table holds a host route for each (60 s at most).
RouteRate route_rate(const e2e::NamespaceLab& lab, std::size_t destinations) {
  const std::size_t before = block_routes_in_pc(lab);
  e2e::UdpApp app(lab.pc());
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < destinations; ++i) app.send(nth_route_address(i), game_port, "route");
  RouteRate rate;
  const auto deadline = start + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    rate.installed = block_routes_in_pc(lab) - before;
    rate.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rate.installed >= destinations) break;
    std::this_thread::sleep_for(20ms);
  }
  return rate;
}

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
  std::printf("veth offloads (tso, gso, gro): %s\n",
              switch_offloads_off(lab) ? "off" : "could not be switched (no ethtool)");
  if (s.parts.contains("routes") && !lab_routes_into_net(lab)) {
    std::fprintf(stderr, "could not route %s into %s\n", route_block, lab.net().c_str());
    return 1;
  }
  const e2e::UdpEchoServer tunnel_echo(lab.net(), e2e::lab_web_ip, echo_port, 0);
  const e2e::UdpEchoServer game_echo(lab.net(), e2e::lab_web_ip, game_port, 0);
  if (!tunnel_echo.listening() || !game_echo.listening()) {
    std::fprintf(stderr, "the echo servers could not bind in %s\n", lab.net().c_str());
    return 1;
  }
  Vrax vrax(lab);
  if (!vrax.server_ready()) {
    std::fprintf(stderr, "vrax-server did not start; logs in %s\n", scratch_dir().c_str());
    return 1;
  }
  const UdpTarget echo{e2e::lab_web_ip, echo_port};
  const UdpTarget game{e2e::lab_web_ip, game_port};
  const UdpLoadSettings warm_up{s.load.payload, s.load.window, 0.5};
  std::printf("%zu-byte datagrams, %d in flight, %.0f s per round, %d rounds\n", s.load.payload, s.load.window,
              s.load.seconds, s.rounds);

  Udp tun, socks, tun_direct, kernel;
  RouteRate routes;

  if (s.parts.contains("direct")) {
    for (int round = 0; round < s.rounds; ++round) measure(kernel, lab.pc(), game, std::nullopt, s.load, {});
    std::printf("UDP echo pc -> net, no vrax-client:\n");
    print_udp("kernel UDP", kernel);
  }
  if (s.parts.contains("tunnel")) {
    if (!vrax.start_client("tunnel", "", "")) {
      std::fprintf(stderr, "vrax-client did not come up; log: %s\n", read_file(vrax.client_log()).c_str());
      return 1;
    }
    std::printf("%s\n", vrax.adapter_line().c_str());
    // The association and the SOCKS5 relay come up before measuring.
    udp_echo_load(lab.pc(), echo, std::nullopt, warm_up);
    udp_echo_load(lab.pc(), echo, SocksRelay{socks_port}, warm_up);
    for (int round = 0; round < s.rounds; ++round) {
      measure(tun, lab.pc(), echo, std::nullopt, s.load, vrax.both());
      measure(socks, lab.pc(), echo, SocksRelay{socks_port}, s.load, vrax.both());
    }
    std::printf("UDP echo through the tunnel, alternating (CPU: vrax-client + vrax-server):\n");
    print_udp("TUN (UDP association)", tun);
    print_udp("SOCKS5 UDP ASSOCIATE", socks);
  }
  if (s.parts.contains("direct") || s.parts.contains("routes")) {
    const std::string rules = std::string("[[routing.rules]]\nmatch_cidr = [\"198.51.100.0/24\", \"") + route_block +
                              "\"]\naction = { kind = \"direct\" }\n";
    if (!vrax.start_client("split", "split_direct = true\n", rules)) {
      std::fprintf(stderr, "vrax-client (split_direct) did not come up; log: %s\n",
                   read_file(vrax.client_log()).c_str());
      return 1;
    }
    std::printf("%s\n", vrax.adapter_line().c_str());
  }
  if (s.parts.contains("direct")) {
    udp_echo_load(lab.pc(), game, std::nullopt, warm_up);
    for (int round = 0; round < s.rounds; ++round)
      measure(tun_direct, lab.pc(), game, std::nullopt, s.load, {&vrax.client()});
    std::printf("UDP echo through TUN, split_direct and a direct rule (CPU: vrax-client):\n");
    print_udp("TUN, direct egress", tun_direct);
  }
  if (s.parts.contains("routes") && !vrax::platform::bound_sockets_need_host_routes()) {
    std::printf("host routes: none here (direct sockets are bound to the physical interface)\n");
  } else if (s.parts.contains("routes")) {
    routes = route_rate(lab, s.destinations);
    std::printf("host routes for %zu distinct direct destinations: %zu installed in %.2f s\n", s.destinations,
                routes.installed, routes.seconds);
  }
  vrax.stop_client();

  std::printf("\nsummary (load average at end: %s):\n", load_average().c_str());
  if (s.parts.contains("tunnel") && socks.per_second() > 0) {
    const double rate = tun.per_second() / socks.per_second();
    std::printf("  TUN / SOCKS5 UDP rate           %5.2f  (target >= 0.80: %s)\n", rate, verdict(rate >= 0.8));
  }
  if (s.parts.contains("direct") && kernel.per_second() > 0) {
    const double rate = tun_direct.per_second() / kernel.per_second();
    std::printf("  TUN direct / kernel UDP rate    %5.2f  (target >= 0.50: %s)\n", rate, verdict(rate >= 0.5));
  }
  if (s.parts.contains("routes") && routes.seconds > 0)
    std::printf("  host-route installations/s   %8.0f  (%zu of %zu)\n",
                static_cast<double>(routes.installed) / routes.seconds, routes.installed, s.destinations);
  return 0;
}
