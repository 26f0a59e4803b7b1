// The split-DNS resolver beside dnsmasq, measured with dnsperf in one run:
//   fake answers (tunnelled names, warm pool)  vs  dnsmasq answering a local zone
//   real answers (direct names, forwarded)      vs  dnsmasq forwarding to dnsmasq
// and the resident memory of a full fake-IP pool. Latency percentiles come
// from a probe that asks one query at a time while dnsperf loads the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/vrax-dns/dnsmasq.hpp"
#include "vrax-dns/resolver/dns_service.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int zone_names = 1000;
constexpr int seconds_per_run = 10;

std::string numbered(int i, std::string_view suffix) {
  std::string name = "h";
  name += std::to_string(i);
  name += suffix;
  return name;
}
std::string zone_name(int i) { return numbered(i, ".zone.test"); }
std::string tunnelled_name(int i) { return numbered(i, ".example.com"); }

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string field(const std::string& report, const std::string& label) {
  const auto at = report.find(label);
  if (at == std::string::npos) return "?";
  const auto start = report.find_first_not_of(' ', at + label.size());
  return report.substr(start, report.find_first_of(" \n(", start) - start);
}

// Latency of one query at a time, in microseconds, until `stop`.
std::vector<double> probe(std::uint16_t port, const std::vector<std::string>& names, const std::atomic<bool>& stop) {
  std::vector<double> rtts;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::uint8_t reply[1500];
  for (std::size_t i = 0; !stop; ++i) {
    const auto q =
        *vrax::dns::build_upstream_query(names[i % names.size()], vrax::dns::qtype_a, static_cast<std::uint16_t>(i));
    const auto start = Clock::now();
    ::send(fd, q.data(), q.size(), 0);
    if (::recv(fd, reply, sizeof reply, 0) <= 0) continue;  // lost under load: not a latency
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::this_thread::sleep_for(2ms);
  }
  ::close(fd);
  std::sort(rtts.begin(), rtts.end());
  return rtts;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void measure(const std::string& label, std::uint16_t port, const std::vector<std::string>& names,
             const std::string& data_file) {
  std::atomic<bool> stop{false};
  std::vector<double> rtts;
  std::thread prober([&] { rtts = probe(port, names, stop); });
  const auto report = run_capture("dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + data_file + " -l " +
                                  std::to_string(seconds_per_run) + " -q 200 2>&1");
  stop = true;
  prober.join();
  std::printf("%-44s %10s q/s  lost %-14s p50 %7.0f us  p99 %7.0f us\n", label.c_str(),
              field(report, "Queries per second:").c_str(), field(report, "Queries lost:").c_str(),
              percentile(rtts, 0.50), percentile(rtts, 0.99));
}

std::string write_queries(const std::string& path, const std::vector<std::string>& names) {
  std::ofstream out(path);
  for (const auto& n : names) out << n << " A\n";
  return path;
}

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void measure_pool_memory() {
  const long before = resident_bytes();
  vrax::dns::FakeIpPool pool(vrax::dns::fake_ip_range_size);
  char name[64];
  for (std::uint64_t i = 0; i < vrax::dns::fake_ip_range_size; ++i) {
    std::snprintf(name, sizeof name, "host%06llu.example.com", static_cast<unsigned long long>(i));
    pool.fake_ip_for(name);
  }
  const long after = resident_bytes();
  std::printf("fake-IP pool: %zu mappings (names of 22 bytes), %.1f resident bytes per mapping\n", pool.size(),
              static_cast<double>(after - before) / static_cast<double>(pool.size()));
}

}  // namespace

int main() {
  measure_pool_memory();

  std::vector<std::string> records, zone, tunnelled;
  for (int i = 0; i < zone_names; ++i) {
    records.push_back(zone_name(i) + ",192.0.2." + std::to_string(i % 250 + 1));
    zone.push_back(zone_name(i));
    tunnelled.push_back(tunnelled_name(i));
  }
  dns_test::Dnsmasq local_zone(records);
  dns_test::Dnsmasq forwarder({},
                              {"--server=127.0.0.1#" + std::to_string(local_zone.address().port), "--cache-size=0"});
  if (!local_zone.running() || !forwarder.running()) {
    std::fprintf(stderr, "dnsmasq did not start\n");
    return 1;
  }

  // The resolver as the client runs it: one strand for the UDP socket on a
  // runtime of one thread per logical processor.
  vrax::config::RoutingConfig routing;
  routing.default_action = {"proxy", "up"};
  vrax::config::RuleConfig direct_rule;
  direct_rule.match_domain_suffix = {"zone.test"};
  direct_rule.action = {"direct", {}};
  routing.rules = {direct_rule};
  auto rules = std::make_shared<vrax::routing::RuleSet>(*vrax::routing::RuleSet::compile(routing, {"up"}, {}, nullptr));
  auto pool = std::make_shared<vrax::dns::FakeIpPool>(65536);
  for (const auto& n : tunnelled) pool->fake_ip_for(n);  // warm
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  const asio::any_io_executor strand = asio::make_strand(io);
  auto resolver = std::make_shared<const vrax::dns::Resolver>(
      rules, pool, vrax::dns::make_direct_resolver({{local_zone.address()}, 2000ms}, strand), nullptr,
      vrax::dns::ResolverSettings{false, false, 30});
  asio::ip::udp::socket socket(strand, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = socket.local_endpoint().port();
  const auto executor = socket.get_executor();
  asio::co_spawn(executor, vrax::dns::serve_dns_udp(std::move(socket), resolver), asio::detached);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
    workers.emplace_back([&] { io.run(); });

  char dir_template[] = "/tmp/vrax-dns-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const auto zone_file = write_queries(dir + "/zone.txt", zone);
  const auto tunnelled_file = write_queries(dir + "/tunnelled.txt", tunnelled);

  std::printf("dnsperf, %d s per run, up to 200 queries outstanding\n", seconds_per_run);
  measure("dnsmasq, local zone", local_zone.address().port, zone, zone_file);
  measure("vrax resolver, fake answers (warm pool)", port, tunnelled, tunnelled_file);
  measure("dnsmasq, forwarding to dnsmasq (no cache)", forwarder.address().port, zone, zone_file);
  measure("vrax resolver, real answers via dnsmasq", port, zone, zone_file);

  work.reset();
  io.stop();
  for (auto& w : workers) w.join();
  std::filesystem::remove_all(dir);
  return 0;
}
