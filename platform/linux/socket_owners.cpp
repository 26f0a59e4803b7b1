#include "platform/socket_owners.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "platform/linux/proc_net_sockets.hpp"
#include "vrax-core/read_file.hpp"

namespace vrax::platform {
namespace {

// A dual-stack socket (AF_INET6 without IPV6_V6ONLY) that talks IPv4 is
// listed only in the IPv6 tables, as ::ffff:a.b.c.d.
std::optional<SocketAddress> unmapped_ipv4(const SocketAddress& address) {
  if (address.ip.is_v4()) return address;
  const auto& o = address.ip.v6().octets;
  if (!std::all_of(o.begin(), o.begin() + 10, [](std::uint8_t b) { return b == 0; }) || o[10] != 0xff || o[11] != 0xff)
    return std::nullopt;
  return SocketAddress{IpAddress{Ipv4{{o[12], o[13], o[14], o[15]}}}, address.port};
}

SocketOwnerRow to_row(const ProcNetSocket& s, bool tcp) {
  return SocketOwnerRow{s.local, tcp ? std::optional(s.remote) : std::nullopt, tcp ? s.state : std::uint8_t{0},
                        s.inode};
}

// held: a process still has the socket. The kernel lists sockets that no
// descriptor holds any more (TIME_WAIT, orphaned FIN_WAIT) with inode 0;
// such a row must not hide the live socket of the same address in the
// next table.
bool held(const ProcNetSocket& s) { return s.inode != 0; }

std::expected<std::vector<ProcNetSocket>, IoError> read_table(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(io_error(text.error(), "cannot read " + path + ": " + text.error().message()));
  return parse_proc_net_sockets(*text);
}

// read_rows: the rows of /proc/net/<name> for the family; for IPv4 also the
// IPv4-mapped rows of <name>6, when the kernel has IPv6 at all.
std::expected<std::vector<SocketOwnerRow>, IoError> read_rows(const std::string& name, AddressFamily family, bool tcp) {
  std::vector<SocketOwnerRow> rows;
  if (family == AddressFamily::Ipv6) {
    auto v6 = read_table("/proc/net/" + name + "6");
    if (!v6) return std::unexpected(v6.error());
    for (const auto& s : *v6)
      if (held(s)) rows.push_back(to_row(s, tcp));
    return rows;
  }
  auto v4 = read_table("/proc/net/" + name);
  if (!v4) return std::unexpected(v4.error());
  for (const auto& s : *v4)
    if (held(s)) rows.push_back(to_row(s, tcp));
  if (auto v6 = read_table("/proc/net/" + name + "6")) {
    for (auto s : *v6) {
      const auto local = unmapped_ipv4(s.local);
      const auto remote = unmapped_ipv4(s.remote);
      if (!local || !held(s)) continue;
      s.local = *local;
      // A mapped socket that is not connected has "::" as its remote address.
      s.remote = remote.value_or(SocketAddress{IpAddress{Ipv4{}}, s.remote.port});
      rows.push_back(to_row(s, tcp));
    }
  }
  return rows;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::optional<std::uint32_t> parse_pid(std::string_view name) {
  if (name.empty() || name.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v == 0 || v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// holds_link: one of the process's descriptors is the link `target`.
bool holds_link(std::uint32_t pid, std::string_view target) {
  const auto fd_path = "/proc/" + std::to_string(pid) + "/fd";
  DirHandle fds(opendir(fd_path.c_str()));
  if (!fds) return false;  // gone, or not ours to look into
  std::array<char, 64> link{};
  while (const auto* entry = readdir(fds.get())) {
    const auto n = readlinkat(dirfd(fds.get()), entry->d_name, link.data(), link.size());
    if (n > 0 && std::string_view(link.data(), static_cast<std::size_t>(n)) == target) return true;
  }
  return false;
}

std::optional<std::string> read_link(const std::string& path) {
  std::array<char, 4096> buf{};
  const auto n = readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

class ProcSocketOwners final : public SocketOwners {
 public:
  std::expected<SocketTables, IoError> read_tables(AddressFamily family) override {
    auto tcp = read_rows("tcp", family, true);
    if (!tcp) return std::unexpected(tcp.error());
    auto udp = read_rows("udp", family, false);
    if (!udp) return std::unexpected(udp.error());
    return SocketTables{std::move(*tcp), std::move(*udp)};
  }

  // owner_pid sees only the processes whose descriptors this one may read:
  // all of them as root, its own user's otherwise.
  std::optional<std::uint32_t> owner_pid(std::uint64_t inode) override {
    DirHandle proc(opendir("/proc"));
    if (!proc) return std::nullopt;
    const auto target = "socket:[" + std::to_string(inode) + "]";
    while (const auto* entry = readdir(proc.get())) {
      const auto pid = parse_pid(entry->d_name);
      if (pid && holds_link(*pid, target)) return pid;
    }
    return std::nullopt;
  }

  std::optional<std::string> process_name(std::uint32_t pid) override {
    const auto dir = "/proc/" + std::to_string(pid);
    if (auto exe = read_link(dir + "/exe")) {
      // The link of a replaced or removed executable ends in " (deleted)".
      constexpr std::string_view deleted = " (deleted)";
      std::string_view path = *exe;
      if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
      if (auto name = base_name(path); !name.empty()) return name;
    }
    // Kernel threads have no executable, and another user's process may not
    // show its link; the short name the kernel keeps is the next best.
    auto comm = read_file(dir + "/comm");
    if (!comm) return std::nullopt;
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return *comm;
  }
};

}  // namespace

std::shared_ptr<SocketOwners> system_socket_owners() { return std::make_shared<ProcSocketOwners>(); }

}  // namespace vrax::platform
