/*
 * Plays the upstream servers and the name lookup for the upstream tests. An attempt looks up the
 * behaviour set for its address and refuses, hangs or hands back a pending tunnel; finishing that
 * tunnel either fails or joins two real mux connections by a socket pair. The server end is kept
 * in a list, while one coroutine accepts its streams and another answers its pings. Those
 * coroutines append to shared lists without a lock, so the loop must run on one thread.
 */
#include "tests/vrax-client/upstream/fake_upstream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tests/vrax-cloak/mux/socket_pair.hpp"
#include "vrax-cloak/frame/control_frame.hpp"

namespace upstream_test {

using namespace vrax;
namespace up = vrax::upstream;

namespace {

// Carries the behaviour chosen in attempt over to finish, which is not given the address.
struct FakePending final : up::PendingTunnel {
  Behaviour behaviour;
};

// Suspends for 24 hours, far beyond a test run, so the caller has to cancel or abandon the wait. A
// cancelled wait throws here, and the return after the call is then not reached.
asio::awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// Holds its own reference to the server, which lasts until the control channel gives no more
// payloads.
asio::awaitable<void> answer(std::shared_ptr<ServerSide> server) {
  for (;;) {
    auto payload = co_await server->connection.recv_control();
    if (!payload) co_return;
    auto frame = frame::decode_control(*payload);
    // The flag is read for each frame, so a test can silence a live server. Frames are still taken
    // off the channel meanwhile.
    if (!frame || !server->answer_pings) continue;
    if (auto* ping = std::get_if<frame::HeartbeatPing>(&*frame)) {
      auto pong = frame::encode_control(frame::HeartbeatPong{ping->nonce});
      co_await server->connection.send_control(*pong);
    }
  }
}

// The owner is held by reference and must outlive this loop.
asio::awaitable<void> serve(FakeEstablisher& owner, std::shared_ptr<ServerSide> server) {
  for (;;) {
    auto accepted = co_await server->connection.accept();
    if (!accepted) co_return;
    std::string payload(accepted->open_payload.begin(), accepted->open_payload.end());
    server->opens.push_back(payload);
    owner.opens_.emplace_back(server->id, payload);
    // Kept so that the stream outlives this pass of the loop.
    server->streams.push_back(std::move(accepted->stream));
  }
}

asio::awaitable<std::expected<std::unique_ptr<up::PendingTunnel>, std::string>> FakeEstablisher::attempt(
    const config::UpstreamConfig&, SocketAddress address, std::size_t index) {
  // Noted before the outcome is known, so refused and hung attempts appear too, with their start
  // times.
  attempted.push_back({address, index, std::chrono::steady_clock::now()});
  auto it = behaviour_.find(address);
  // An address with no behaviour set refuses.
  const Behaviour b = it == behaviour_.end() ? Behaviour::Refuse : it->second;
  if (b == Behaviour::Refuse) co_return std::unexpected(address.to_string() + ": connection refused");
  if (b == Behaviour::Hang) {
    co_await forever();
    co_return std::unexpected(std::string("unreachable"));
  }
  // NoCaps and SilentCaps also get this far; they fail or hang in finish.
  auto pending = std::make_unique<FakePending>();
  pending->behaviour = b;
  co_return std::unique_ptr<up::PendingTunnel>(std::move(pending));
}

asio::awaitable<std::expected<up::ReadyTunnel, std::string>> FakeEstablisher::finish(
    const config::UpstreamConfig&, std::unique_ptr<up::PendingTunnel> attempt) {
  // The cast is unchecked, so pass only what attempt returned.
  const auto b = static_cast<FakePending&>(*attempt).behaviour;
  if (b == Behaviour::NoCaps) co_return std::unexpected(std::string("connection closed before CAPS"));
  if (b == Behaviour::SilentCaps) {
    co_await forever();
    co_return std::unexpected(std::string("unreachable"));
  }
  auto [a, z] = mux_test::socket_pair(io_);
  mux::MuxSettings client;
  client.stream_limit = stream_limit_;
  mux::MuxSettings server_settings;
  server_settings.role = mux::Role::Server;
  // With a client limit below 1024, the client's own limit is the one reached first.
  server_settings.stream_limit = 1024;
  // The id is taken before the push below, so the first server is 1.
  auto server = std::make_shared<ServerSide>(
      ServerSide{static_cast<int>(servers.size()) + 1,
                 mux::Connection::start(io_.get_executor(), std::make_unique<mux_test::SocketStream>(std::move(z)),
                                        server_settings),
                 answer_pings_,
                 {},
                 {}});
  servers.push_back(server);
  asio::co_spawn(io_, serve(*this, server), asio::detached);
  asio::co_spawn(io_, answer(server), asio::detached);
  co_return up::ReadyTunnel{
      mux::Connection::start(io_.get_executor(), std::make_unique<mux_test::SocketStream>(std::move(a)), client),
      caps_flags_};
}

// Server ids in order of opening: opens on 1, 2 and 1 again give {1, 2, 1}.
std::vector<int> FakeEstablisher::open_log() const {
  std::vector<int> out;
  for (const auto& [id, payload] : opens_) out.push_back(id);
  return out;
}

asio::awaitable<std::expected<std::vector<SocketAddress>, std::string>> FakeResolver::resolve_server(
    std::string server_text) {
  // Failed lookups count as well.
  ++lookups;
  auto it = names.find(server_text);
  if (it == names.end()) co_return std::unexpected("lookup of " + server_text + " failed");
  co_return it->second;
}

asio::awaitable<std::expected<std::vector<SocketAddress>, std::string>> FakeResolver::resolve_server_or_fail(
    config::UpstreamConfig upstream) {
  // Pinned addresses skip the lookup and leave the counter as it was.
  if (!upstream.pinned_addresses.empty()) co_return upstream.pinned_addresses;
  auto r = co_await resolve_server(upstream.server);
  if (!r) co_return std::unexpected("upstream server `" + upstream.server + "`: " + r.error());
  co_return r;
}

SocketAddress loopback(std::uint16_t port, std::uint8_t last) {
  return SocketAddress{IpAddress{Ipv4{{127, 0, 0, last}}}, port};
}

}  // namespace upstream_test
