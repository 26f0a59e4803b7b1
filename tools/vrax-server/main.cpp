// vrax-server: a VRAX upstream server for tests and for trying the client on
// one machine. It relays real TCP and UDP.
//
//   vrax-server --config FILE
//
// Prints one listening line on standard output; errors go to standard error.
// Exit status 2 on bad usage or configuration.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

#include "admission.hpp"
#include "platform/error_class.hpp"
#include "platform/process.hpp"
#include "server_config.hpp"
#include "server_tls.hpp"
#include "session.hpp"
#include "vrax-core/output.hpp"
#include "vrax-core/socket_address.hpp"

namespace {

using namespace vrax;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto accept_retry_delay = std::chrono::milliseconds(100);

asio::ip::tcp::endpoint to_endpoint(const SocketAddress& a) {
  if (a.ip.is_v4()) return {asio::ip::address_v4(a.ip.v4().octets), a.port};
  return {asio::ip::address_v6(a.ip.v6().octets), a.port};
}

// accept_loop ends only when the listener breaks; then it says why and stops
// the server.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, const server::ServerConfig& config,
                                  server::TlsAcceptor& tls, server::Admission& admission, asio::io_context& ctx) {
  bool out_of_resources = false;  // warned for the current shortage
  bool at_cap = false;            // warned for the current run of refusals
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ctx), nothrow);
    if (ec) {
      // Out of descriptors, the pending connections wait in the backlog until
      // some close; retrying at once would only spin.
      const auto failure = platform::classify_accept_error(ec);
      if (failure == platform::AcceptFailure::ListenerBroken) {
        if (ec != asio::error::operation_aborted)
          write_stderr_line("vrax-server: cannot accept: " + platform::display_os_error(ec));
        ctx.stop();
        co_return;
      }
      if (failure == platform::AcceptFailure::OutOfResources) {
        if (!out_of_resources)
          write_stderr_line("vrax-server: cannot accept (" + platform::display_os_error(ec) +
                            "); retrying every 100 ms");
        out_of_resources = true;
        asio::steady_timer pause(ctx, accept_retry_delay);
        co_await pause.async_wait(nothrow);
      }
      continue;
    }
    out_of_resources = false;
    asio::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // already gone
    auto ticket = admission.admit(peer.address());
    if (!ticket) {
      if (!at_cap && admission.pending() >= config.max_unauthenticated)
        write_stderr_line("vrax-server: " + std::to_string(config.max_unauthenticated) +
                          " connections have not authenticated; closing new ones until some do");
      at_cap = admission.pending() >= config.max_unauthenticated;
      // A reset, so that a flood leaves no TIME_WAIT behind either.
      socket.set_option(asio::socket_base::linger(true, 0), peer_ec);
      socket.close(peer_ec);
      continue;
    }
    at_cap = false;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, server::serve_connection(std::move(socket), config, tls, std::move(*ticket)),
                   asio::detached);
  }
}

int usage() {
  write_stderr_line("usage: vrax-server --config FILE");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vrax::platform::prepare_process();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 2 || args[0] != "--config") return usage();
  auto config = server::load_server_config(args[1]);
  if (!config) {
    write_stderr_line("vrax-server: config: " + config.error());
    return 2;
  }
  auto listen = parse_socket_address(config->listen);
  if (!listen) {
    write_stderr_line("vrax-server: config: `listen`: invalid socket address `" + config->listen + "`");
    return 2;
  }
  auto tls = server::TlsAcceptor::create(*config);
  if (!tls) {
    write_stderr_line("vrax-server: " + tls.error());
    return 2;
  }

  // Before the context: connections still pending when it is destroyed give their places back.
  server::Admission admission({config->max_unauthenticated, config->max_unauthenticated_per_source});
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx);
  const auto endpoint = to_endpoint(*listen);
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // The refuse fault keeps the port bound but never listens: connects fail.
  if (!ec && !config->faults.refuse) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    write_stderr_line("vrax-server: cannot listen on " + listen->to_string() + ": " + ec.message());
    return 1;
  }
  const auto bound = acceptor.local_endpoint();
  const std::string bound_text =
      (bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string()) + ":" +
      std::to_string(bound.port());
  write_stdout_line("vrax-server listening on " + bound_text + " (" +
                    (config->mode == server::ServerMode::Reality ? "reality" : "standard") + ")");

  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) { ctx.stop(); });
  if (!config->faults.refuse)
    asio::co_spawn(ctx, accept_loop(acceptor, *config, **tls, admission, ctx), asio::detached);

  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  return 0;
}
