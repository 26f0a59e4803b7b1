// The multiplexer's own costs: a client and a server multiplexer on a
// loopback TCP pair (no TLS). Bulk data, the server discarding what it reads,
// shows the cost per byte, one stream and several at once; short streams
// (open, a small answer, FIN both ways, drop), 16 at a time, show the cost
// per stream.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "tests/vrax-cloak/mux/socket_pair.hpp"
#include "vrax-cloak/mux/mux.hpp"

namespace {

using namespace vrax;
using namespace vrax::mux;

constexpr std::size_t chunk = 16 * 1024;

asio::awaitable<void> drain(Stream s, std::size_t& received) {
  for (;;) {
    auto r = co_await s.read();
    if (r.kind != StreamRead::Kind::Data) break;
    received += r.data.size();
  }
}

asio::awaitable<void> accept_all(Connection server, int streams, std::size_t& received) {
  for (int i = 0; i < streams; ++i) {
    auto accepted = co_await server.accept();
    if (!accepted) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, drain(std::move(accepted->stream), received), asio::detached);
  }
}

asio::awaitable<void> send_bytes(Connection client, std::size_t total) {
  const Bytes request{0, 1, 1, 127, 0, 0, 1, 0, 80, 0};
  auto s = co_await client.open(request);
  if (!s) co_return;
  const Bytes block(chunk, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += chunk) co_await s->write(block);
  co_await s->shutdown();
}

void bm_mux_bulk(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const std::size_t per_stream = (64u << 20) / static_cast<std::size_t>(streams);
  for (auto _ : state) {
    asio::io_context ctx;
    auto [a, b] = mux_test::socket_pair(ctx);
    auto client = Connection::start(ctx.get_executor(), std::make_unique<mux_test::SocketStream>(std::move(a)), {});
    auto server = Connection::start(ctx.get_executor(), std::make_unique<mux_test::SocketStream>(std::move(b)),
                                    {.role = Role::Server});
    std::size_t received = 0;
    asio::co_spawn(ctx, accept_all(server, streams, received), asio::detached);
    for (int i = 0; i < streams; ++i) asio::co_spawn(ctx, send_bytes(client, per_stream), asio::detached);
    while (received < per_stream * static_cast<std::size_t>(streams)) ctx.run_one();
    client.close();
    server.close();
    ctx.run();  // let both dispatchers and the readers wind down
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (64 << 20));
}
BENCHMARK(bm_mux_bulk)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<void> answer(Stream s) {
  const Bytes reply(200, 0x61);
  for (;;) {
    auto r = co_await s.read();
    if (r.kind != StreamRead::Kind::Data) break;
  }
  co_await s.write(reply);
  co_await s.shutdown();
}

asio::awaitable<void> answer_all(Connection server) {
  for (;;) {
    auto accepted = co_await server.accept();
    if (!accepted) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, answer(std::move(accepted->stream)), asio::detached);
  }
}

asio::awaitable<void> short_streams(Connection client, int count, int& done) {
  const Bytes request{0, 1, 1, 127, 0, 0, 1, 0, 80, 0};
  const Bytes hello(100, 0x62);
  for (int i = 0; i < count; ++i) {
    auto s = co_await client.open(request);
    if (!s) co_return;
    co_await s->write(hello);
    co_await s->shutdown();
    for (;;) {
      auto r = co_await s->read();
      if (r.kind != StreamRead::Kind::Data) break;
    }
    ++done;
  }
}

void bm_mux_short_streams(benchmark::State& state) {
  constexpr int in_flight = 16;
  constexpr int per_worker = 500;
  asio::io_context ctx;
  auto [a, b] = mux_test::socket_pair(ctx);
  auto client = Connection::start(ctx.get_executor(), std::make_unique<mux_test::SocketStream>(std::move(a)), {});
  auto server = Connection::start(ctx.get_executor(), std::make_unique<mux_test::SocketStream>(std::move(b)),
                                  {.role = Role::Server});
  asio::co_spawn(ctx, answer_all(server), asio::detached);
  for (auto _ : state) {
    int done = 0;
    for (int i = 0; i < in_flight; ++i) asio::co_spawn(ctx, short_streams(client, per_worker, done), asio::detached);
    while (done < in_flight * per_worker) ctx.run_one();
  }
  client.close();
  server.close();
  ctx.run();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * in_flight * per_worker);
}
BENCHMARK(bm_mux_short_streams)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
