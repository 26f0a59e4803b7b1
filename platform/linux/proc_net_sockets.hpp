// Reader of the kernel's socket tables /proc/net/tcp, tcp6, udp and udp6: a
// pure function over the text, so production, the tests and the fuzz target
// run the same code. Each line after the header reads
//   sl: local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
// with addresses as hex words and ports, state and queues as hex numbers:
//   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 20853 1 ...
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vrax-core/socket_address.hpp"

namespace vrax::platform {

// ProcNetSocket: one socket as a table line describes it.
struct ProcNetSocket {
  SocketAddress local;
  SocketAddress remote;    // all zero for a socket that is not connected
  std::uint8_t state = 0;  // the kernel's TCP state number (UDP uses 7, closed, and 1 when connected)
  std::uint64_t inode = 0;
  friend bool operator==(const ProcNetSocket&, const ProcNetSocket&) = default;
};

// parse_proc_net_sockets reads every well-formed line of one table, IPv4 or
// IPv6 alike (the address width tells which), in table order. The header
// line and any line that does not parse are skipped; nothing throws.
std::vector<ProcNetSocket> parse_proc_net_sockets(std::string_view text);

}  // namespace vrax::platform
