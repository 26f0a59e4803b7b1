// Which local process owns a socket: the system's socket tables and process
// listing. On Linux the tables are /proc/net/{tcp,udp}{,6}, a row's owner is
// the socket's inode, and finding its process means scanning /proc/<pid>/fd;
// on Windows the owner tables carry the process id itself. Every call reads
// system state and blocks: callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vrax-core/io_error.hpp"
#include "vrax-core/socket_address.hpp"

namespace vrax::platform {

enum class AddressFamily { Ipv4, Ipv6 };

// SocketOwnerRow: one socket of an owner table.
struct SocketOwnerRow {
  SocketAddress local;
  std::optional<SocketAddress> remote;  // TCP rows only
  std::uint8_t state = 0;               // TCP state as the system numbers it; 0 for UDP
  // owner identifies the owning process to owner_pid: the socket's inode on
  // Linux, the process id where the tables carry it.
  std::uint64_t owner = 0;
  friend bool operator==(const SocketOwnerRow&, const SocketOwnerRow&) = default;
};

struct SocketTables {
  std::vector<SocketOwnerRow> tcp;
  std::vector<SocketOwnerRow> udp;
};

class SocketOwners {
 public:
  virtual ~SocketOwners() = default;
  // read_tables: the TCP and the UDP sockets of one family that a process
  // holds, each in table order. Fails when either table cannot be read.
  virtual std::expected<SocketTables, IoError> read_tables(AddressFamily family) = 0;
  // owner_pid: the process holding the socket a row's owner names; absent
  // when no process holds it any more.
  virtual std::optional<std::uint32_t> owner_pid(std::uint64_t owner) = 0;
  // process_name: the executable's file name without its path, as the system
  // spells it; absent when the process is gone.
  virtual std::optional<std::string> process_name(std::uint32_t pid) = 0;
};

// system_socket_owners reads this machine's tables.
std::shared_ptr<SocketOwners> system_socket_owners();

}  // namespace vrax::platform
