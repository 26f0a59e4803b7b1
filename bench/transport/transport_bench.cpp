// Bulk throughput of one tunnel connection (client library to vrax-server in
// reality mode, loopback), through one stream and through 8 parallel streams,
// beside stunnel4 (TLS 1.3, AES-128-GCM) carrying the same bytes over as many
// TCP connections. Reports MB/s and the CPU seconds per GiB of every process
// involved (this one, which also runs the sink, and the server or both stunnels).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "vrax-cloak/frame/open_request.hpp"
#include "vrax-cloak/transport/establish.hpp"
#include "vrax-crypto/hex.hpp"

extern char** environ;

namespace {

using namespace vrax;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t total_bytes = std::size_t{512} << 20;
constexpr std::size_t chunk = 64 * 1024;
const char* const user = "00112233445566778899aabbccddeeff";

std::string scratch_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vrax-bench-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

struct Child {
  pid_t pid = -1;
  Child(std::vector<std::string> argv, const std::string& out) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  // cpu_seconds: user + system time so far, from /proc.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void wait_for_port(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    asio::io_context ctx;
    asio::ip::tcp::socket s(ctx);
    asio::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::uint16_t free_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// The target every byte ends at: reads until EOF, then closes.
class Sink {
 public:
  Sink() : acceptor_(ctx_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(ctx_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~Sink() {
    ctx_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(ctx_, drain(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> drain(asio::ip::tcp::socket s) {
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
      if (ec) co_return;
    }
  }
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

void report(benchmark::State& state, double seconds, double cpu) {
  const double bytes = static_cast<double>(total_bytes) * static_cast<double>(state.iterations());
  state.counters["MB/s"] = bytes / 1e6 / seconds;
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / (1024.0 * 1024.0 * 1024.0));
}

void bm_tunnel(benchmark::State& state) {
  const auto streams = static_cast<std::size_t>(state.range(0));
  Sink target;
  const auto key = crypto::x25519_generate();
  const std::uint16_t port = free_port();
  const std::string config = scratch_dir() + "/server.toml";
  std::ofstream(config) << "listen = \"127.0.0.1:" << port << "\"\nmode = \"reality\"\nallow_targets = \"loopback\"\n"
                        << "users = [\"" << user << "\"]\nreality_private_key = \""
                        << crypto::encode_hex(key.private_key) << "\"\n";
  Child server({std::string(VRAX_BIN_DIR) + "/vrax-server", "--config", config}, scratch_dir() + "/server.out");
  wait_for_port(port);

  transport::UpstreamSettings upstream;
  upstream.mode = transport::UpstreamMode::Reality;
  upstream.server_name = "www.example.org";
  upstream.reality_public_key = key.public_key;
  upstream.uuid = user;
  transport::EstablishSettings settings;
  settings.max_streams_per_conn = 64;
  // The multiplexer runs for as long as the tunnel does, so the loop runs on its own thread.
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  std::optional<transport::TunnelConnection> tunnel;
  std::promise<void> established;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto tls = co_await transport::attempt({asio::ip::address_v4::loopback(), port}, upstream, settings);
        if (tls)
          if (auto t = co_await transport::finish(std::move(*tls), settings)) tunnel.emplace(std::move(*t));
        established.set_value();
      },
      asio::detached);
  established.get_future().wait();
  if (tunnel) {
    const Bytes request =
        *frame::encode_open_request(frame::Command::Connect, TargetAddress{Ipv4{{127, 0, 0, 1}}}, target.port(), 0, {});
    const Bytes data(chunk, 0x5a);
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
      const double cpu_before = own_cpu_seconds() + server.cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      std::atomic<std::size_t> left{streams};
      std::promise<void> all_done;
      for (std::size_t i = 0; i < streams; ++i)
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
              if (auto stream = co_await tunnel->mux.open(request)) {
                for (std::size_t sent = 0; sent < total_bytes / streams; sent += chunk)
                  if (!co_await stream->write(data)) break;
                (void)co_await stream->shutdown();
                while ((co_await stream->read()).kind == mux::StreamRead::Kind::Data) {
                }
              }
              if (--left == 0) all_done.set_value();
            },
            asio::detached);
      all_done.get_future().wait();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      cpu += own_cpu_seconds() + server.cpu_seconds() - cpu_before;
    }
    report(state, seconds, cpu);
    asio::post(ctx, [&] { tunnel->mux.close(); });
  } else {
    state.SkipWithError("establishment failed");
  }
  work.reset();
  ctx.stop();
  runner.join();
}

void bm_stunnel(benchmark::State& state) {
  const auto streams = static_cast<std::size_t>(state.range(0));
  Sink target;
  const std::string dir = scratch_dir();
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
                   "-keyout " +
                   dir + "/st.key -out " + dir + "/st.pem >/dev/null 2>&1")
                      .c_str()) != 0) {
    state.SkipWithError("openssl req failed");
    return;
  }
  const std::uint16_t server_port = free_port(), client_port = free_port();
  const std::string common =
      "foreground = yes\npid =\nsslVersion = TLSv1.3\nciphersuites = TLS_AES_128_GCM_SHA256\n"
      "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
  std::ofstream(dir + "/st-server.conf") << common << "[s]\naccept = 127.0.0.1:" << server_port
                                         << "\nconnect = 127.0.0.1:" << target.port() << "\ncert = " << dir
                                         << "/st.pem\nkey = " << dir << "/st.key\n";
  std::ofstream(dir + "/st-client.conf") << common << "[c]\nclient = yes\naccept = 127.0.0.1:" << client_port
                                         << "\nconnect = 127.0.0.1:" << server_port << "\n";
  Child st_server({"stunnel4", dir + "/st-server.conf"}, dir + "/st-server.out");
  Child st_client({"stunnel4", dir + "/st-client.conf"}, dir + "/st-client.out");
  wait_for_port(server_port);
  wait_for_port(client_port);

  const Bytes data(chunk, 0x5a);
  double seconds = 0, cpu = 0;
  asio::io_context ctx;
  for (auto _ : state) {
    const double cpu_before = own_cpu_seconds() + st_server.cpu_seconds() + st_client.cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    ctx.restart();
    for (std::size_t i = 0; i < streams; ++i)
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            asio::ip::tcp::socket s(ctx);
            auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), client_port}, nothrow);
            if (ec) co_return;
            for (std::size_t sent = 0; sent < total_bytes / streams; sent += chunk) {
              auto [wec, n] = co_await asio::async_write(s, asio::buffer(data), nothrow);
              if (wec) co_return;
            }
            s.shutdown(asio::ip::tcp::socket::shutdown_send);
            std::array<std::uint8_t, 512> buf{};
            for (;;) {
              auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
              if (rec) break;
            }
          },
          asio::detached);
    ctx.run();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += own_cpu_seconds() + st_server.cpu_seconds() + st_client.cpu_seconds() - cpu_before;
  }
  report(state, seconds, cpu);
}

BENCHMARK(bm_tunnel)->Arg(1)->Arg(8)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_stunnel)->Arg(1)->Arg(8)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
