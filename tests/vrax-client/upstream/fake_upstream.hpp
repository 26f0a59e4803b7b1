// A scripted stand-in for the transport: each address accepts, refuses or
// hangs, and every accepted connection is a real multiplexer pair over
// loopback sockets whose server side logs the streams opened on it.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bin/vrax-client/upstream/establisher.hpp"
#include "vrax-cloak/mux/mux.hpp"

namespace upstream_test {

using vrax::SocketAddress;

enum class Behaviour {
  Accept,      // the attempt completes and the capability exchange succeeds
  Refuse,      // the attempt fails at once
  Hang,        // the attempt never completes
  NoCaps,      // the attempt completes, the capability exchange fails
  SilentCaps,  // the attempt completes, the capability exchange never ends
};

struct ServerSide {
  int id = 0;
  vrax::mux::Connection connection;
  bool answer_pings = true;
  std::vector<vrax::mux::Stream> streams;  // kept open until the test drops them
  std::vector<std::string> opens;          // payloads of the streams opened on it
};

class FakeEstablisher final : public vrax::upstream::Establisher {
 public:
  explicit FakeEstablisher(asio::io_context& io, std::uint32_t stream_limit = 8)
      : io_(io), stream_limit_(stream_limit) {}

  void set(const SocketAddress& address, Behaviour b) { behaviour_[address] = b; }
  void answer_pings(bool on) { answer_pings_ = on; }
  void caps_flags(std::uint32_t flags) { caps_flags_ = flags; }

  asio::awaitable<std::expected<std::unique_ptr<vrax::upstream::PendingTunnel>, std::string>> attempt(
      const vrax::config::UpstreamConfig& upstream, SocketAddress address, std::size_t index) override;
  asio::awaitable<std::expected<vrax::upstream::ReadyTunnel, std::string>> finish(
      const vrax::config::UpstreamConfig& upstream, std::unique_ptr<vrax::upstream::PendingTunnel> attempt) override;

  struct Attempted {
    SocketAddress address;
    std::size_t index;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Attempted> attempted;
  std::vector<std::shared_ptr<ServerSide>> servers;

  // opens_by_server: for each open in order, the id of the connection it used.
  std::vector<int> open_log() const;

 private:
  asio::io_context& io_;
  std::uint32_t stream_limit_;
  bool answer_pings_ = true;
  std::uint32_t caps_flags_ = 0x01;
  std::map<SocketAddress, Behaviour> behaviour_;
  std::vector<std::pair<int, std::string>> opens_;
  friend asio::awaitable<void> serve(FakeEstablisher&, std::shared_ptr<ServerSide>);
  friend asio::awaitable<void> answer(std::shared_ptr<ServerSide>);
};

class FakeResolver final : public vrax::upstream::AddressResolver {
 public:
  std::map<std::string, std::vector<SocketAddress>> names;
  int lookups = 0;

  asio::awaitable<std::expected<std::vector<SocketAddress>, std::string>> resolve_server(
      std::string server_text) override;
  asio::awaitable<std::expected<std::vector<SocketAddress>, std::string>> resolve_server_or_fail(
      vrax::config::UpstreamConfig upstream) override;
};

SocketAddress loopback(std::uint16_t port, std::uint8_t last = 1);

}  // namespace upstream_test
