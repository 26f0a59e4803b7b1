/*
 * Checks the small decision pieces behind direct UDP without sockets or an event loop: which
 * targets are accepted, which need a host route, how long routing decisions are kept, which peers
 * are known and how errors read. Most tests run a table of cases through a single function. The
 * cache tests pass the time in as an argument, so a minute's expiry is tested without waiting.
 */
#include "bin/vrax-client/tun/direct_udp/direct_udp_targets.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "bin/vrax-client/tun/direct_udp/direct_udp_peers.hpp"
#include "bin/vrax-client/tun/direct_udp/direct_udp_relay.hpp"
#include "bin/vrax-client/tun/direct_udp/route_decision_cache.hpp"

namespace {

using namespace std::chrono_literals;
using vrax::Ipv4;
using vrax::client::tun::DirectUdpErrc;
using vrax::client::tun::DirectUdpError;
using vrax::client::tun::DirectUdpPeers;
using vrax::client::tun::Ipv4Endpoint;
using vrax::client::tun::RouteDecisionCache;
using vrax::routing::RouteDecision;

Ipv4 ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4{{a, b, c, d}}; }

TEST(DirectUdpTargets, TheSafetyCheckTakesLanAndPublicUnicastOffTheDiscoveryPorts) {
  struct Case {
    Ipv4 address;
    std::uint16_t port;
    bool safe;
  };
  const std::vector<Case> cases = {
      {ip(192, 168, 1, 10), 7000, true},     {ip(192, 168, 1, 10), 5353, false},    {ip(10, 7, 0, 2), 7000, true},
      {ip(10, 7, 0, 255), 7000, false},      {ip(100, 64, 1, 1), 7000, true},       {ip(172, 31, 255, 255), 7000, true},
      {ip(172, 32, 0, 1), 7000, true},       {ip(203, 0, 113, 5), 27015, true},     {ip(203, 0, 113, 5), 137, false},
      {ip(203, 0, 113, 5), 27036, false},    {ip(203, 0, 113, 5), 1900, false},     {ip(127, 0, 0, 1), 7000, false},
      {ip(127, 8, 9, 10), 7000, false},      {ip(169, 254, 1, 1), 7000, false},     {ip(224, 0, 0, 251), 7000, false},
      {ip(239, 255, 255, 250), 7000, false}, {ip(255, 255, 255, 255), 7000, false}, {ip(0, 0, 0, 0), 7000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vrax::client::tun::is_safe_direct_udp_target(c.address, c.port), c.safe)
        << vrax::to_string(c.address) << ":" << c.port;
}

TEST(DirectUdpTargets, OnlyAddressesBeyondTheGatewayNeedAHostRoute) {
  struct Case {
    Ipv4 address;
    bool needs_route;
  };
  const std::vector<Case> cases = {
      {ip(10, 1, 2, 3), false},    {ip(127, 0, 0, 1), false},       {ip(172, 16, 0, 1), false},
      {ip(192, 168, 1, 1), false}, {ip(169, 254, 0, 1), false},     {ip(224, 0, 0, 1), false},
      {ip(239, 1, 2, 3), false},   {ip(255, 255, 255, 255), false}, {ip(100, 64, 0, 1), true},
      {ip(172, 32, 0, 1), true},   {ip(198, 51, 100, 7), true},     {ip(203, 0, 113, 5), true},
  };
  // The function answers the opposite question from the table, hence the negation.
  for (const auto& c : cases)
    EXPECT_EQ(!vrax::client::tun::needs_no_host_route(c.address), c.needs_route) << vrax::to_string(c.address);
}

// Two decisions that compare unequal, so a test can tell which store an entry came from.
const RouteDecision direct{RouteDecision::Kind::Direct, {}};
const RouteDecision tunnel{RouteDecision::Kind::Tunnel, "default"};
const RouteDecisionCache::TimePoint t0{};

// Spreads the number over the last two octets, so values from 0 to 65535 give distinct targets:
// 300 becomes 203.0.1.44.
vrax::TargetAddress numbered(int i) {
  return ip(203, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i));
}

TEST(RouteDecisionCache, ADecisionServesForAMinuteAndIsThenAskedAgain) {
  RouteDecisionCache cache;
  const vrax::TargetAddress name = vrax::Domain{"game.test"};
  EXPECT_FALSE(cache.find(name, t0));
  cache.store(name, tunnel, t0);
  // The limit is exclusive: the entry is still found 1 ms before the minute is up and is gone at
  // exactly 60 s.
  EXPECT_EQ(cache.find(name, t0 + 60s - 1ms), tunnel);
  EXPECT_FALSE(cache.find(name, t0 + 60s));
  EXPECT_FALSE(cache.find(ip(198, 51, 100, 7), t0)) << "keyed by target";
  cache.store(name, direct, t0 + 60s);
  EXPECT_EQ(cache.find(name, t0 + 61s), direct) << "a new decision replaces the expired one";
  EXPECT_EQ(cache.size(), 1u);
}

TEST(RouteDecisionCache, AFullCacheDropsTheExpiredThenTheSoonestToExpire) {
  RouteDecisionCache cache;
  // Fills the cache to its limit of 256 with entries 1 ms apart, so entry i expires at 60 s + i ms
  // and the order of expiry is known.
  for (int i = 0; i < 256; ++i) cache.store(numbered(i), direct, t0 + std::chrono::milliseconds(i));

  cache.store(numbered(0), tunnel, t0 + 1s);  // a known target is refreshed, nothing evicted
  EXPECT_EQ(cache.size(), 256u);
  // Nothing has expired at 2 s, so one entry has to give way. Entry 0 was refreshed and now lasts
  // until 61 s, which leaves entry 1, due at 60.001 s, as the soonest.
  cache.store(numbered(300), tunnel, t0 + 2s);
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.find(numbered(1), t0 + 2s)) << "stored earliest of those left: expired soonest";
  EXPECT_EQ(cache.find(numbered(0), t0 + 2s), tunnel);
  EXPECT_EQ(cache.find(numbered(2), t0 + 2s), direct);
  EXPECT_EQ(cache.find(numbered(300), t0 + 2s), tunnel);

  // All but the two stored late have expired: they go, nothing young does.
  cache.store(numbered(301), direct, t0 + 60s + 500ms);
  // At 60.5 s entries 2 to 255 are past their time, the last of them since 60.255 s. Entry 0 lasts
  // until 61 s and entry 300 until 62 s, and with the new 301 that makes three.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find(numbered(0), t0 + 60s + 500ms), tunnel);
  EXPECT_EQ(cache.find(numbered(300), t0 + 60s + 500ms), tunnel);
}

TEST(DirectUdpPeers, AReplyIsKnownOnlyFromAnEndpointSentToUnderTheAddressTheApplicationUsed) {
  DirectUdpPeers peers;
  const Ipv4Endpoint server{ip(198, 51, 100, 7), 27015};
  const Ipv4Endpoint fake{ip(198, 18, 0, 5), 27015};
  // The first argument is the endpoint datagrams really go to, and the second is the one the
  // application addressed. Lookups go by the first and return the second.
  peers.record(server, fake);
  EXPECT_EQ(peers.as_addressed(server), fake);
  EXPECT_FALSE(peers.as_addressed({ip(198, 51, 100, 7), 27016})) << "another port of the same host";
  EXPECT_FALSE(peers.as_addressed({ip(198, 51, 100, 8), 27015}));
  // Recording the same real endpoint again replaces the address to answer from, so the size stays
  // at 1.
  peers.record(server, server);  // the application now uses the address itself
  EXPECT_EQ(peers.as_addressed(server), server);
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(to_string(fake), "198.18.0.5:27015");
}

TEST(DirectUdpError, EveryErrorHasItsText) {
  struct Case {
    DirectUdpError error;
    std::string text;
  };
  // Lookup, RouteInstall and Socket pass their detail through unchanged, NoIpv4Address quotes it
  // inside a sentence, and NotIpv4 and NoGateway have fixed texts.
  const std::vector<Case> cases = {
      {{DirectUdpErrc::NotIpv4, {}}, "direct UDP egress supports IPv4 targets only"},
      {{DirectUdpErrc::NoGateway, {}}, "direct UDP public egress requires a physical gateway"},
      {{DirectUdpErrc::NoIpv4Address, "game.test"}, "direct UDP: no IPv4 address for `game.test`"},
      {{DirectUdpErrc::Lookup, "no DNS answer"}, "no DNS answer"},
      {{DirectUdpErrc::RouteInstall, "command failed (exit 2): ip route replace 198.51.100.7/32"},
       "command failed (exit 2): ip route replace 198.51.100.7/32"},
      {{DirectUdpErrc::Socket, "Address already in use"}, "Address already in use"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
