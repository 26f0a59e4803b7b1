#include "platform/linux/proc_net_sockets.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>

namespace {

using namespace vrax;
using vrax::platform::parse_proc_net_sockets;
using vrax::platform::ProcNetSocket;

SocketAddress address(const char* text) { return parse_socket_address(text).value(); }

const char* const tcp_header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
const char* const tcp6_header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode";

struct LineCase {
  const char* name;
  std::string line;
  std::optional<ProcNetSocket> row;
};

// Lines as a little-endian kernel writes them: each address word is printed
// as the number its bytes make in host order.
TEST(ProcNetSockets, ReadsOneLine) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "the lines are a little-endian kernel's";
  const std::string tail = " 00000000:00000000 00:00000000 00000000     0        0 ";
  const LineCase cases[] = {
      {"IPv4 listener", "   0: 0100007F:1F90 00000000:0000 0A" + tail + "20853 1 0000000000000000 100 0 0 10 0",
       ProcNetSocket{address("127.0.0.1:8080"), address("0.0.0.0:0"), 0x0A, 20853}},
      {"IPv4 connected", "  17: 0501A8C0:C35A 22D8B85D:01BB 01" + tail + "48812 1 0000000000000000 20 4 30 10 -1",
       ProcNetSocket{address("192.168.1.5:50010"), address("93.184.216.34:443"), 0x01, 48812}},
      {"UDP row with drops column", "  123: 3500007F:0035 00000000:0000 07" + tail + "18766 2 0000000000000000 0",
       ProcNetSocket{address("127.0.0.53:53"), address("0.0.0.0:0"), 0x07, 18766}},
      {"IPv6 loopback",
       "   0: 00000000000000000000000001000000:0016 00000000000000000000000000000000:0000 0A" + tail + "19011 1",
       ProcNetSocket{address("[::1]:22"), address("[::]:0"), 0x0A, 19011}},
      {"IPv4-mapped IPv6",
       "   1: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:1F90 01" + tail + "51234 1",
       ProcNetSocket{address("[::ffff:127.0.0.1]:54321"), address("[::ffff:127.0.0.1]:8080"), 0x01, 51234}},
      {"IPv6 link-local",
       " 1046: 000080FE00000000FF005450B6AC0AFE:0222 00000000000000000000000000000000:0000 07" + tail + "20311 2",
       ProcNetSocket{address("[fe80::5054:ff:fe0a:acb6]:546"), address("[::]:0"), 0x07, 20311}},
      {"largest inode", "0: 0100007F:0001 00000000:0000 0A" + tail + "18446744073709551615",
       ProcNetSocket{address("127.0.0.1:1"), address("0.0.0.0:0"), 0x0A, 18446744073709551615u}},
      {"TCP header", tcp_header, std::nullopt},
      {"TCP6 header", tcp6_header, std::nullopt},
      {"empty", "", std::nullopt},
      {"junk", "not a socket table at all", std::nullopt},
      {"truncated before the inode", "   0: 0100007F:1F90 00000000:0000 0A" + tail, std::nullopt},
      {"truncated inside the address", "   0: 0100007", std::nullopt},
      {"no slot colon", "   0 0100007F:1F90 00000000:0000 0A" + tail + "1", std::nullopt},
      {"address not hex", "   0: 0100007G:1F90 00000000:0000 0A" + tail + "1", std::nullopt},
      {"address of 7 digits", "   0: 100007F:1F90 00000000:0000 0A" + tail + "1", std::nullopt},
      {"port of 5 digits", "   0: 0100007F:01F90 00000000:0000 0A" + tail + "1", std::nullopt},
      {"port missing", "   0: 0100007F 00000000:0000 0A" + tail + "1", std::nullopt},
      {"families differ", "   0: 0100007F:1F90 00000000000000000000000000000000:0000 0A" + tail + "1", std::nullopt},
      {"state of 3 digits", "   0: 0100007F:1F90 00000000:0000 00A" + tail + "1", std::nullopt},
      {"inode not decimal", "   0: 0100007F:1F90 00000000:0000 0A" + tail + "12ab", std::nullopt},
      {"inode past 64 bits", "   0: 0100007F:1F90 00000000:0000 0A" + tail + "18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = parse_proc_net_sockets(c.line);
    if (c.row) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0], *c.row);
    } else {
      EXPECT_TRUE(rows.empty());
    }
  }
}

// A whole table: the header and a damaged line are skipped, the rest keep
// their order, with or without a final newline.
TEST(ProcNetSockets, ReadsATableInOrder) {
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "the lines are a little-endian kernel's";
  const std::string text = std::string(tcp_header) +
                           "\n"
                           "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 11 1\n"
                           "   1: 0100007F:C35A 0100007F:1F\n"
                           "   2: 0100007F:C35A 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 0 0 12 1\r\n"
                           "   3: 0100007F:C35B 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 0 0 13 1";
  const auto rows = parse_proc_net_sockets(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].inode, 11u);
  EXPECT_EQ(rows[1].local, address("127.0.0.1:50010"));
  EXPECT_EQ(rows[1].inode, 12u);
  EXPECT_EQ(rows[2].inode, 13u);
}

}  // namespace
