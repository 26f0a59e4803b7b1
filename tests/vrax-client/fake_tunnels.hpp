// fake_tunnels: the upstream manager's stream interface over one real
// multiplexed connection on loopback, with an in-process far end that plays
// the server: it connects CONNECT streams to loopback targets and relays UDP
// associations through a real UDP socket. Names ending in ".test" resolve to
// 127.0.0.1 there.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bin/vrax-client/direct/inbound_context.hpp"
#include "vrax-cloak/frame/open_request.hpp"

namespace inbound_test {

enum class FarEnd {
  Relay,        // connect and relay
  ResetOnOpen,  // drop every stream at once
  Silent,       // accept and never answer
};

class FakeTunnels final : public vrax::inbound::TunnelOpener {
 public:
  explicit FakeTunnels(asio::io_context& io);
  ~FakeTunnels() override;

  asio::awaitable<vrax::inbound::OpenResult> open_stream(std::string context, std::string upstream_id,
                                                         vrax::Bytes request) override;
  asio::awaitable<vrax::inbound::OpenResult> open_dedicated_stream(std::string context, std::string upstream_id,
                                                                   vrax::Bytes request) override;
  bool has_pool(std::string_view upstream_id) const override;
  asio::awaitable<void> record_failure(std::string upstream_id) override;

  // Each upstream id gets its own tunnel connection and far end.
  void set_far_end(const std::string& upstream_id, FarEnd behaviour);
  bool confirms_connect = false;
  bool refuse_opens = false;
  bool refuse_dedicated = false;
  // When set, the far end answers a UDP association with these bytes instead
  // of UdpAssocReady, then keeps the stream open and says nothing more.
  std::optional<vrax::Bytes> udp_first_reply;

  // close_connections ends every tunnel connection, as a lost upstream would.
  void close_connections();

  std::vector<vrax::frame::OpenRequest> requests() const;
  std::vector<std::string> opened_upstreams() const;
  // The context label of every open asked for, opened or refused.
  std::vector<std::string> contexts() const;
  std::vector<std::string> failures() const;
  // Where the far end was asked to send datagrams; it sends only to loopback.
  std::vector<std::pair<vrax::TargetAddress, std::uint16_t>> datagram_targets() const;

 private:
  struct Tunnel {
    vrax::mux::Connection near;
    vrax::mux::Connection far;
  };
  vrax::mux::Connection& near_for(const std::string& upstream_id);
  asio::awaitable<void> serve_far_end(vrax::mux::Connection far, FarEnd behaviour);

  asio::io_context& io_;
  mutable std::mutex mutex_;
  std::map<std::string, FarEnd> behaviour_;
  std::map<std::string, Tunnel> tunnels_;
  std::vector<vrax::frame::OpenRequest> requests_;
  std::vector<std::string> opened_;
  std::vector<std::string> contexts_;
  std::vector<std::string> failures_;
  std::vector<std::pair<vrax::TargetAddress, std::uint16_t>> datagram_targets_;
};

}  // namespace inbound_test
