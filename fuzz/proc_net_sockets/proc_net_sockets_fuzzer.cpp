// The kernel's socket tables as text: no more rows than lines, and every row
// written back in the kernel's own layout reads as the same row.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/proc_net_sockets.hpp"

using namespace vrax;
using namespace vrax::platform;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The kernel's %08X of each address word, taken in host byte order.
std::string hex_words(const std::uint8_t* octets, std::size_t len) {
  std::string out;
  for (std::size_t word = 0; word < len / 4; ++word) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto shift = std::endian::native == std::endian::little ? 8 * i : 8 * (3 - i);
      v |= std::uint32_t{octets[word * 4 + i]} << shift;
    }
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    out += buf;
  }
  return out;
}

std::string socket_text(const SocketAddress& a) {
  const auto words = a.ip.is_v4() ? hex_words(a.ip.v4().octets.data(), 4) : hex_words(a.ip.v6().octets.data(), 16);
  char port[5];
  std::snprintf(port, sizeof port, "%04X", a.port);
  return words + ":" + port;
}

std::string line_of(const ProcNetSocket& s) {
  char tail[96];
  std::snprintf(tail, sizeof tail, " %02X 00000000:00000000 00:00000000 00000000     0        0 %llu 1 0", s.state,
                static_cast<unsigned long long>(s.inode));
  return "   0: " + socket_text(s.local) + " " + socket_text(s.remote) + tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rows = parse_proc_net_sockets(text);
  require(rows.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  for (const auto& row : rows) {
    require(row.local.ip.is_v4() == row.remote.ip.is_v4());
    const auto again = parse_proc_net_sockets(line_of(row));
    require(again.size() == 1 && again[0] == row);
  }
  return 0;
}
