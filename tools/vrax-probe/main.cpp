// vrax-probe: one establishment attempt against one upstream of a
// configuration file, step by step, with each step's outcome and time.
//
//   vrax-probe --config FILE --upstream ID
//
// Exit status 0 only when every step succeeded; 1 when a step failed; 2 on
// bad usage or configuration.
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vrax-cloak/tls/connection.hpp"
#include "vrax-cloak/transport/establish.hpp"
#include "vrax-config/config_load.hpp"
#include "vrax-config/config_validate.hpp"
#include "vrax-core/debug_string.hpp"
#include "vrax-core/output.hpp"
#include "vrax-core/read_file.hpp"
#include "vrax-dns/bootstrap/dns_bootstrap.hpp"
#include "vrax-dns/bootstrap/server_text.hpp"

namespace {

using namespace vrax;
using namespace asio::experimental::awaitable_operators;
using ClockType = std::chrono::steady_clock;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// attempt_limit: the bound on connect and handshake of one establishment attempt.
constexpr std::chrono::seconds attempt_limit{4};

long long elapsed_ms(ClockType::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ClockType::now() - since).count();
}

void report(std::string_view step, bool ok, const std::string& detail, ClockType::time_point since) {
  std::string line(step);
  line.resize(16, ' ');
  line += ok ? "ok      " : "FAILED  ";
  line += detail;
  line += " (" + std::to_string(elapsed_ms(since)) + " ms)";
  write_stdout_line(line);
}

void skipped(std::string_view step, const std::string& why) {
  std::string line(step);
  line.resize(16, ' ');
  write_stdout_line(line + "skipped " + why);
}

asio::awaitable<void> sleep_for(ClockType::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(nothrow);
}

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
  const auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

std::string hex_text(std::uint32_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  return out.size() < 2 ? "0" + out : out;
}

std::string certificate_text(tls::CertificateResult r) {
  return r == tls::CertificateResult::Verified ? "certificate verified" : "certificate not checked";
}

// signal_text tells whether the signal also binds the key share, so that a
// user sees when reality_require_binding can be turned on.
std::string signal_text(const tls::TlsConnection& conn, bool required) {
  return std::string(conn.key_share_bound() ? "valid, bound to the server's key share"
                                            : "valid, not bound to the server's key share") +
         " (reality_require_binding = " + (required ? "true" : "false") + ")";
}

asio::awaitable<int> run_probe(const config::UpstreamConfig& upstream) {
  // The settings and the server text are read as the client reads them.
  auto settings = transport::upstream_settings(upstream);
  auto start = ClockType::now();
  if (!settings) {
    report("settings", false, settings.error(), start);
    co_return 1;
  }
  const bool reality = settings->mode == transport::UpstreamMode::Reality;

  // Address: the first IPv4 address of the server's name.
  auto target = dns::split_server_text(upstream.server);
  if (!target) {
    const dns::ServerAddressError bad_port{dns::ServerAddressError::Kind::InvalidPort, {}, {}};
    report("address", false, dns::UpstreamAddressError{upstream.server, bad_port}.to_string(), start);
    co_return 1;
  }
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(target->host, std::to_string(target->port), nothrow);
  std::optional<asio::ip::tcp::endpoint> endpoint;
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) {
      endpoint = r.endpoint();
      break;
    }
  if (rec || !endpoint) {
    report("address", false, upstream.server + ": " + (rec ? rec.message() : "no IPv4 address"), start);
    co_return 1;
  }
  report("address", true, endpoint_text(*endpoint) + " for " + upstream.server, start);

  const auto attempt_start = ClockType::now();
  const std::string timeout_text =
      endpoint_text(*endpoint) + ": timed out after " + std::to_string(attempt_limit.count()) + " s";
  start = ClockType::now();
  auto connected = co_await (tls::connect_tcp(*endpoint) || sleep_for(attempt_limit));
  if (connected.index() == 1) {
    report("tcp connect", false, timeout_text, start);
    co_return 1;
  }
  auto& socket = std::get<0>(connected);
  if (!socket) {
    report("tcp connect", false, socket.error().to_string(), start);
    co_return 1;
  }
  report("tcp connect", true, endpoint_text(*endpoint), start);

  start = ClockType::now();
  const auto left = attempt_limit - (ClockType::now() - attempt_start);
  auto shaken = co_await (tls::handshake(std::move(*socket), settings->handshake()) || sleep_for(left));
  if (shaken.index() == 1) {
    report("tls handshake", false, timeout_text, start);
    co_return 1;
  }
  auto& conn = std::get<0>(shaken);
  if (!conn) {
    using Kind = tls::HandshakeError::Kind;
    const auto k = conn.error().kind;
    if (k == Kind::RealitySignalMissing || k == Kind::RealitySignalInvalid || k == Kind::RealitySignalUnbound) {
      report("tls handshake", true, "server Finished verified", start);
      report("reality signal", false, conn.error().to_string(), start);
    } else {
      report("tls handshake", false, conn.error().to_string(), start);
    }
    co_return 1;
  }
  report("tls handshake", true,
         std::string((*conn)->suite().name()) + ", " + certificate_text((*conn)->certificate()) + ", server name " +
             settings->server_name,
         start);
  if (reality) report("reality signal", true, signal_text(**conn, settings->reality_require_binding), start);
  else skipped("reality signal", "(standard mode)");

  start = ClockType::now();
  auto id = crypto::parse_uuid(settings->uuid);
  if (!id) {
    report("authentication", false, std::string(id.error().to_string()), start);
    co_return 1;
  }
  auto sent = co_await transport::send_auth_record(**conn, *id, transport::unix_now());
  if (!sent) {
    report("authentication", false, sent.error().to_string(), start);
    co_return 1;
  }
  report("authentication", true, "record sent", start);

  // The server answers a good record with its Caps and a bad one by closing.
  start = ClockType::now();
  // Named, not a temporary: g++ 12 mishandles a temporary holding a string
  // inside a co_await expression.
  const transport::EstablishSettings establish_settings;
  auto tunnel = co_await transport::finish(std::move(*conn), establish_settings);
  if (!tunnel) {
    report("capabilities", false, tunnel.error().to_string(), start);
    co_return 1;
  }
  const auto& caps = tunnel->caps.caps;
  report("capabilities", true,
         "version " + std::to_string(caps.version) + ", flags 0x" + hex_text(caps.flags) + ", max_streams " +
             std::to_string(caps.max_streams) + ", max_inflight_bytes " + std::to_string(caps.max_inflight_bytes) +
             ", hop_count " + std::to_string(caps.hop_count),
         start);
  tunnel->mux.close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path, upstream_id;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--config") config_path = argv[i + 1];
    else if (flag == "--upstream") upstream_id = argv[i + 1];
  }
  if (config_path.empty() || upstream_id.empty() || argc != 5) {
    write_stderr_line("usage: vrax-probe --config FILE --upstream ID");
    return 2;
  }
  const auto text = read_file(config_path);
  if (!text) {
    write_stderr_line("Error: cannot read " + debug_string(config_path));
    return 2;
  }
  auto config = config::load_config(*text);
  if (!config) {
    write_stderr_line("Error: " + debug_string("config: " + config.error().to_string()));
    return 2;
  }
  std::vector<std::string> warnings;
  auto valid = config::validate_config(*config, warnings);
  for (const auto& w : warnings) write_stderr_line(w);
  if (!valid) {
    write_stderr_line("Error: " + debug_string(valid.error().message));
    return 2;
  }
  const config::UpstreamConfig* upstream = nullptr;
  for (const auto& u : config->upstreams)
    if (u.id == upstream_id) upstream = &u;
  if (!upstream) {
    write_stderr_line("Error: " + debug_string("no upstream `" + upstream_id + "` in " + config_path));
    return 2;
  }

  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, run_probe(*upstream), [&](std::exception_ptr e, int s) {
    if (e) {
      write_stderr_line("Error: probe ended abnormally");
      status = 1;
    } else {
      status = s;
    }
  });
  io.run();
  return status;
}
