/*
 * Feeds UDP source endpoints to a UdpClientEndpoint and checks which ones it admits and where it
 * would send replies. The object is built from the TCP peer's address and the address and port
 * named in the request. When the port is left open, the first admitted sender fixes it, so admit
 * changes state and the order of calls matters.
 */
#include "bin/vrax-client/socks/udp_client_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vrax;
using asio::ip::udp;
using vrax::inbound::UdpClientEndpoint;

udp::endpoint at(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

TEST(UdpClientEndpoint, AdmitsOnlyTheClientsEndpoint) {
  const struct {
    const char* name;
    TargetAddress requested;
    std::uint16_t requested_port;
    // All sources of a row go to the same object. In the first row port 5000 is admitted and
    // becomes fixed, which is why 5001 is then refused and 5000 is accepted again.
    std::vector<std::pair<udp::endpoint, bool>> sources;  // in arrival order, and whether admitted
    std::string reply_to;
  } cases[] = {
      {"all zeros: the TCP peer's address, the first sender's port",
       Ipv4{},
       0,
       {{at("127.0.0.1", 5000), true},
        {at("127.0.0.1", 5001), false},
        {at("127.0.0.2", 5000), false},
        {at("127.0.0.1", 5000), true}},
       "127.0.0.1:5000"},
      {"the port named: a sender on another port never takes over",
       Ipv4{},
       6000,
       {{at("127.0.0.1", 5000), false}, {at("127.0.0.1", 6000), true}},
       "127.0.0.1:6000"},
      {"address and port named",
       Ipv4{{127, 0, 0, 3}},
       6000,
       {{at("127.0.0.1", 6000), false}, {at("127.0.0.3", 6000), true}},
       "127.0.0.3:6000"},
      {"the address named, the port left open",
       Ipv4{{127, 0, 0, 3}},
       0,
       {{at("127.0.0.1", 5000), false}, {at("127.0.0.3", 7000), true}, {at("127.0.0.3", 7001), false}},
       "127.0.0.3:7000"},
      {"a mapped IPv6 address names its IPv4 address",
       Ipv6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 3}},
       6000,
       {{at("127.0.0.3", 6000), true}},
       "127.0.0.3:6000"},
      {"a name: the TCP peer's address", Domain{"localhost"}, 0, {{at("127.0.0.1", 5000), true}}, "127.0.0.1:5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer is given in IPv4-mapped form while the sources are plain IPv4. Asio treats the two
    // as different addresses, so the rows pass only if the mapping is undone.
    UdpClientEndpoint endpoint(asio::ip::make_address("::ffff:127.0.0.1"), c.requested, c.requested_port);
    for (const auto& [source, admitted] : c.sources) {
      SCOPED_TRACE(source.address().to_string() + ":" + std::to_string(source.port()));
      EXPECT_EQ(endpoint.admit(source), admitted);
    }
    // Asked after the last source, so a refused latecomer must not have moved it: replies stay at
    // port 7000 after 7001 was turned away.
    const auto reply_to = endpoint.reply_to();
    ASSERT_TRUE(reply_to);
    EXPECT_EQ(reply_to->address().to_string() + ":" + std::to_string(reply_to->port()), c.reply_to);
  }
}

TEST(UdpClientEndpoint, NoRepliesBeforeThePortIsKnown) {
  UdpClientEndpoint endpoint(asio::ip::make_address("127.0.0.1"), Ipv4{}, 0);
  EXPECT_FALSE(endpoint.reply_to());
  // A sender at the wrong address must leave the port open, or a stranger could settle it before
  // the client sends anything.
  EXPECT_FALSE(endpoint.admit(at("127.0.0.2", 5000)));
  EXPECT_FALSE(endpoint.reply_to());
}

}  // namespace
