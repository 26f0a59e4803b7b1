// The endpoint's limits and the events it reports to the relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vrax-core/bytes.hpp"
#include "vrax-tun/packet/flow_key.hpp"
#include "vrax-tun/packet/ipv4_packet.hpp"

namespace vrax::tun {

using Instant = std::chrono::steady_clock::time_point;

struct EndpointConfig {
  std::size_t mtu = 1420;
  // relay_queue_limit bounds what the application sent that the relay has not
  // read yet; the advertised window is the room left, so an application that
  // uploads faster than the tunnel drains is slowed instead of filling memory.
  std::size_t relay_queue_limit = 256 * 1024;
  // send_queue_limit bounds what the relay wrote that the application has not
  // acknowledged yet (queued and in flight): an application that never reads
  // stops the relay instead of filling memory.
  std::size_t send_queue_limit = 256 * 1024;
  std::chrono::milliseconds retransmit_interval{300};
  std::chrono::milliseconds handshake_limit{10'000};
  std::chrono::milliseconds linger{200};
  // max_connections bounds the table; max_half_open bounds connections still
  // in the handshake, so a SYN flood evicts its own oldest entries and never
  // the established ones.
  std::size_t max_connections = 8192;
  std::size_t max_half_open = 1024;
  // super_segments: the device cuts a large TCP packet into segments itself,
  // so the relay's bytes go out in packets of many segments each.
  bool super_segments = false;
};

// own_mss is MTU - 40, at least 536.
std::uint16_t own_mss(std::size_t mtu);

// ConnectionId names one connection: a new SYN on the same flow key makes a
// new connection with a new serial, so a relay of the replaced one cannot
// reach it.
struct ConnectionId {
  FlowKey key;
  std::uint64_t serial = 0;
  friend bool operator==(const ConnectionId&, const ConnectionId&) = default;
};

enum class TcpEventKind {
  Accepted,     // a SYN made a new connection: start its relay
  Established,  // the handshake completed
  Readable,     // bytes from the application wait for the relay
  Writable,     // room for the relay to write again after a refusal
  PeerClosed,   // the application's FIN: end of stream once the bytes are read
  Reset,        // removed by the application's RST, a new SYN or eviction
  TimedOut,     // removed: the handshake did not complete in time
  Closed,       // removed after both directions ended and the linger passed
};

std::string_view to_string(TcpEventKind kind);

struct TcpEvent {
  ConnectionId id;
  TcpEventKind kind;
};

// EndpointOutput collects what one call produced: packets for the TUN device,
// in order, and events for the relay.
struct EndpointOutput {
  std::vector<OutgoingPacket> packets;
  std::vector<TcpEvent> events;
};

}  // namespace vrax::tun
