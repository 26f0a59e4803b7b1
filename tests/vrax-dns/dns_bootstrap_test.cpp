/*
 * Follows a configured server text from its split into host and port, through resolution, to the
 * addresses stored on an upstream. split_server_text applies the port rules, resolve_server
 * accepts IP literals and looks names up for IPv4, resolve_server_or_fail prefers pinned
 * addresses, and pin_upstream_addresses fills those in at startup. Error texts are compared whole
 * because the outer calls embed the text of the inner ones.
 */
#include "vrax-dns/bootstrap/dns_bootstrap.hpp"

#include <gtest/gtest.h>

#include "dnsmasq.hpp"
#include "scripted_udp_server.hpp"
#include "support/run_coroutine.hpp"
#include "vrax-dns/bootstrap/server_text.hpp"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> texts(const std::vector<vrax::SocketAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

TEST(ServerText, PortRules) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  };  // port -1: invalid
  // Exactly one colon, not in first place, separates a port; any other text is all host with port
  // 443. The port may have a plus sign and leading zeros but must be a number from 0 to 65535.
  const Case cases[] = {
      {"vpn.example.com", "vpn.example.com", 443},
      {"  vpn.example.com:8443\t", "vpn.example.com", 8443},
      {"1.2.3.4:0", "1.2.3.4", 0},
      {"1.2.3.4:65535", "1.2.3.4", 65535},
      {"1.2.3.4:+80", "1.2.3.4", 80},
      {"1.2.3.4:0080", "1.2.3.4", 80},
      {"2001:db8::1", "2001:db8::1", 443},  // several colons: all host
      {"[::1]:443", "[::1]:443", 443},
      {":8443", ":8443", 443},  // a colon first is part of the host
      {"", "", 443},
      {"1.2.3.4:65536", nullptr, -1},
      {"1.2.3.4:", nullptr, -1},
      {"host:https", nullptr, -1},
      {"host:+", nullptr, -1},
      {"host:-1", nullptr, -1},
      {"host:80 80", nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = vrax::dns::split_server_text(c.text);
    if (c.port < 0) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->port, c.port);
  }
}

class ServerBootstrap : public ::testing::Test {
 protected:
  asio::io_context io_;
  dns_test::Dnsmasq dnsmasq_{{"one.test,127.0.0.10", "two.test,127.0.0.11", "two.test,127.0.0.12", "six.test,::1"}};
  // Declared after dnsmasq_, since members are initialised in declaration order and this one needs
  // its address.
  vrax::dns::DirectServerConfig dns_{{dnsmasq_.address()}, 500ms};

  void SetUp() override { ASSERT_TRUE(dnsmasq_.running()) << "dnsmasq did not start"; }

  std::expected<vrax::dns::ServerAddresses, vrax::dns::ServerAddressError> resolve(std::string text) {
    return support::run(io_, vrax::dns::resolve_server(std::move(text), dns_));
  }
};

TEST_F(ServerBootstrap, ResolvesNamesAndLiterals) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  // The port from the text goes to each address found, so two.test:8443 gives two entries with
  // 8443, and texts without a port get 443.
  const Case cases[] = {
      {"one.test", {"127.0.0.10:443"}},
      {"two.test:8443", {"127.0.0.11:8443", "127.0.0.12:8443"}},
      {"192.0.2.7:9000", {"192.0.2.7:9000"}},
      {"2001:db8::7", {"[2001:db8::7]:443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = resolve(c.text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(texts(*r), c.expected);
  }
}

TEST_F(ServerBootstrap, ErrorTexts) {
  struct Case {
    const char* text;
    std::string error;
  };
  // six.test exists with only an IPv6 address and nx.test does not exist; both leave no IPv4
  // address and so give the same kind of text.
  const Case cases[] = {
      {"one.test:https", "invalid server port"},
      {"one.test:", "invalid server port"},
      {"six.test", "no IPv4 address for `six.test`"},
      {"nx.test:443", "no IPv4 address for `nx.test`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = resolve(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(ServerBootstrapScripted, RepeatedAnswersCountOnceAndLookupErrorsPassThrough) {
  asio::io_context io;
  dns_test::ScriptedUdpServer server(
      io, {{0ms, [](vrax::ByteSpan q) {
              // The repeats are not adjacent, so removing only neighbouring duplicates would leave
              // all four. The first occurrences set the order.
              return dns_test::a_response(q, {{{10, 0, 0, 1}}, {{10, 0, 0, 2}}, {{10, 0, 0, 1}}, {{10, 0, 0, 2}}});
            }}});
  auto r = support::run(io, vrax::dns::resolve_server("twice.test", {{server.address()}, 500ms}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"10.0.0.1:443", "10.0.0.2:443"}));

  dns_test::ScriptedUdpServer silent(io, {});
  // A lookup that fails is told apart from one that finds nothing: its own error comes back
  // unchanged.
  r = support::run(io, vrax::dns::resolve_server("a.test", {{silent.address()}, 100ms}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "DNS query to " + silent.address().to_string() + " timed out");
}

TEST_F(ServerBootstrap, PinnedAddressesAreUsedWithoutLookup) {
  vrax::config::UpstreamConfig up;
  up.id = "a";
  up.server = "nx.test";
  auto r = support::run(io_, vrax::dns::resolve_server_or_fail(up, dns_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "server address `nx.test` did not resolve: no IPv4 address for `nx.test`");

  // With pinned addresses the server text is not even looked at.
  up.pinned_addresses = {*vrax::parse_socket_address("192.0.2.1:443")};
  // The server list is empty and up.server still names a host that does not exist, so a lookup
  // would fail.
  r = support::run(io_, vrax::dns::resolve_server_or_fail(up, {{}, 100ms}));
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.1:443"});

  up.pinned_addresses.clear();
  up.server = "two.test";
  r = support::run(io_, vrax::dns::resolve_server_or_fail(up, dns_));
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"127.0.0.11:443", "127.0.0.12:443"}));
}

TEST_F(ServerBootstrap, StartupPinsEachUpstreamAndWarnsOnFailure) {
  std::vector<vrax::config::UpstreamConfig> ups(4);
  ups[0].id = "default";
  ups[0].server = "two.test:8443";
  ups[1].id = "broken";
  ups[1].server = "nx.test";
  ups[2].id = "literal";
  ups[2].server = "[::1]:443";  // brackets are not an IP literal here: looked up, and fails
  ups[3].id = "v6";
  ups[3].server = "::1";
  std::vector<std::string> lines;
  // The lambda captures by reference, and its closure must outlive the coroutine. It does, as the
  // temporary lives until support::run has returned.
  support::run(io_, [&]() -> asio::awaitable<int> {
    co_await vrax::dns::pin_upstream_addresses(ups, dns_, [&](std::string_view l) { lines.emplace_back(l); });
    co_return 0;
  }());
  // Warnings come first, then the pins, each group in upstream order, rather than one line per
  // upstream in turn.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "warn: upstream `broken` startup DNS lookup failed (no IPv4 address for `nx.test`); "
                       "falling back to live DNS on demand",
                       "warn: upstream `literal` startup DNS lookup failed (no IPv4 address for `[::1]:443`); "
                       "falling back to live DNS on demand",
                       "upstream `default` pinned to [127.0.0.11:8443, 127.0.0.12:8443]",
                       "upstream `v6` pinned to [[::1]:443]",
                   }));
  // A failed upstream stays without pins, which is what makes resolve_server_or_fail look it up
  // later.
  EXPECT_TRUE(ups[1].pinned_addresses.empty());
}

}  // namespace
