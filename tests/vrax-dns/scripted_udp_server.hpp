// A UDP "DNS server" on loopback that answers each query with a script of
// replies: late, with the wrong ID, from another port, malformed, or never.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "vrax-core/bytes.hpp"
#include "vrax-core/socket_address.hpp"

namespace dns_test {

struct ScriptedReply {
  std::chrono::milliseconds delay{0};
  std::function<vrax::Bytes(vrax::ByteSpan query)> make;
  bool from_other_port = false;
};

class ScriptedUdpServer {
 public:
  ScriptedUdpServer(asio::io_context& io, std::vector<ScriptedReply> script);
  ~ScriptedUdpServer();
  vrax::SocketAddress address() const;
  int queries_seen() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// a_response answers `query` with A records, the ID xor-ed with `id_xor`.
vrax::Bytes a_response(vrax::ByteSpan query, const std::vector<vrax::Ipv4>& addresses, std::uint16_t id_xor = 0);

}  // namespace dns_test
