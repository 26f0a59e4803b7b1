/*
 * Runs direct_lookup on an io_context and checks what it returns, how long it takes and which
 * servers it asks. Servers are tried in list order: a well-formed answer, even an empty one, ends
 * the lookup, while a timeout or a malformed answer moves on to the next, and the last error is
 * returned if none is left. Dnsmasq supplies real answers; ScriptedUdpServer supplies delayed,
 * foreign or damaged ones and counts the queries. Elapsed time is checked from below where a wait
 * must be spent and from above where it must end early.
 */
#include "vrax-dns/lookup/direct_lookup.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "dnsmasq.hpp"
#include "scripted_udp_server.hpp"
#include "support/run_coroutine.hpp"

namespace {

using namespace std::chrono_literals;
using dns_test::a_response;
using dns_test::ScriptedReply;
using dns_test::ScriptedUdpServer;
using Kind = vrax::dns::DirectLookupError::Kind;
using Clock = std::chrono::steady_clock;

std::vector<std::string> texts(const std::vector<vrax::IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

vrax::dns::DirectServerConfig servers(std::vector<vrax::SocketAddress> list, std::chrono::milliseconds wait = 300ms) {
  return {std::move(list), wait};
}

// A loopback port with nothing behind it: queries to it just go unanswered.
vrax::SocketAddress silent_port(asio::io_context& io) {
  // Port 0 makes the system pick a free port. The socket closes on return, so the number stays
  // known but nothing is bound to it; the tests expect a timeout from it, not a socket error.
  asio::ip::udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
  return {vrax::IpAddress{vrax::Ipv4{{127, 0, 0, 1}}}, s.local_endpoint().port()};
}

class DirectLookupAgainstDnsmasq : public ::testing::Test {
 protected:
  // two.test has two records to check order and count, and six.test has only an IPv6 address, so
  // that an A query for it finds the name but no answer.
  dns_test::Dnsmasq dnsmasq_{{"one.test,127.0.0.10", "two.test,127.0.0.11", "two.test,127.0.0.12", "six.test,::1"}};
  asio::io_context io_;

  // A fatal failure here makes GoogleTest skip the test body, so no test waits on a server that is
  // not there.
  void SetUp() override { ASSERT_TRUE(dnsmasq_.running()) << "dnsmasq did not start"; }
};

TEST_F(DirectLookupAgainstDnsmasq, AnswersAsTheServerListsThem) {
  struct Case {
    const char* name;
    std::uint16_t qtype;
    std::vector<std::string> expected;
  };
  // TWO.test also shows that letter case does not matter. Type 1 is A and type 28 is AAAA.
  const Case cases[] = {
      {"one.test", 1, {"127.0.0.10"}},
      {"TWO.test", 1, {"127.0.0.11", "127.0.0.12"}},
      {"six.test", 1, {}},  // AAAA only: an empty answer, not an error
      {"six.test", 28, {"::1"}},
      {"nx.test", 1, {}},  // NXDOMAIN carries no answers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = support::run(io_, vrax::dns::direct_lookup(servers({dnsmasq_.address()}), c.name, c.qtype));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(texts(*r), c.expected);
  }
}

TEST_F(DirectLookupAgainstDnsmasq, MovesOnFromAServerThatNeverAnswers) {
  // The timeout also bounds dnsmasq's answer: 1 s leaves room for a loaded
  // machine running the suite in parallel.
  const auto start = Clock::now();
  auto r =
      support::run(io_, vrax::dns::direct_lookup(servers({silent_port(io_), dnsmasq_.address()}, 1s), "one.test", 1));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(texts(*r), std::vector<std::string>{"127.0.0.10"});
  // The silent server is first, so its full wait must have passed before dnsmasq was asked.
  EXPECT_GE(Clock::now() - start, 1s);
}

TEST(DirectLookup, EmptyAnswerEndsTheLookup) {
  asio::io_context io;
  ScriptedUdpServer first(io, {{0ms, [](vrax::ByteSpan q) { return a_response(q, {}); }}});
  // This server has an address to give, so going on past the empty answer would show in the result
  // as well as in the query count.
  ScriptedUdpServer second(io, {{0ms, [](vrax::ByteSpan q) { return a_response(q, {{{10, 0, 0, 2}}}); }}});
  auto r = support::run(io, vrax::dns::direct_lookup(servers({first.address(), second.address()}), "a.test", 1));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(second.queries_seen(), 0);
}

TEST(DirectLookup, IgnoresForeignResponsesWithinTheSameWait) {
  asio::io_context io;
  const auto real = [](vrax::ByteSpan q) { return a_response(q, {{{10, 1, 1, 1}}}); };
  const auto wrong_id = [](vrax::ByteSpan q) { return a_response(q, {{{10, 9, 9, 9}}}, 0x0001); };
  // One byte is less than the 12-byte DNS header. It must be dropped like the other foreign
  // datagrams, not reported as a malformed answer.
  const auto garbage = [](vrax::ByteSpan) { return vrax::Bytes{0x00}; };
  struct Case {
    const char* what;
    std::vector<ScriptedReply> script;
  };
  const Case cases[] = {
      {"wrong ID first", {{0ms, wrong_id}, {100ms, real}}},
      {"other source port first", {{0ms, real, true}, {100ms, real}}},
      {"one-byte datagram first", {{0ms, garbage}, {50ms, real}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedUdpServer server(io, c.script);
    auto r = support::run(io, vrax::dns::direct_lookup(servers({server.address()}, 1000ms), "a.test", 1));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(texts(*r), std::vector<std::string>{"10.1.1.1"});
  }
}

TEST(DirectLookup, WrongIdDoesNotExtendTheWait) {
  asio::io_context io;
  // Wrong IDs keep arriving, the real answer would come too late.
  const auto wrong_id = [](vrax::ByteSpan q) { return a_response(q, {{{10, 9, 9, 9}}}, 0x8000); };
  // The last delay alone is longer than the 300 ms wait, so the real answer is late however many
  // datagrams came before it.
  ScriptedUdpServer server(io, {{50ms, wrong_id},
                                {50ms, wrong_id},
                                {50ms, wrong_id},
                                {50ms, wrong_id},
                                {400ms, [](vrax::ByteSpan q) {
                                   return a_response(q, {{{10, 1, 1, 1}}});
                                 }}});
  const auto start = Clock::now();
  auto r = support::run(io, vrax::dns::direct_lookup(servers({server.address()}, 300ms), "a.test", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::TimedOut);
  EXPECT_LT(Clock::now() - start, 550ms);
}

TEST(DirectLookup, EveryServerFailingGivesTheLastError) {
  asio::io_context io;
  ScriptedUdpServer malformed(io, {{0ms, [](vrax::ByteSpan q) {
                                      auto r = a_response(q, {{{10, 0, 0, 1}}});
                                      // The record still announces four address bytes but only two
                                      // are left.
                                      r.resize(r.size() - 2);  // cut into the RDATA
                                      return r;
                                    }}});
  const auto silent = silent_port(io);

  auto r = support::run(io, vrax::dns::direct_lookup(servers({silent, malformed.address()}, 200ms), "a.test", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "bad DNS response from " + malformed.address().to_string() +
                                       ": DNS answer record runs past the end of the message");

  const auto start = Clock::now();
  // With the order reversed the malformed answer comes first; the lookup must still go on and
  // spend the silent server's 200 ms, and that timeout replaces the earlier error.
  r = support::run(io, vrax::dns::direct_lookup(servers({malformed.address(), silent}, 200ms), "a.test", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "DNS query to " + silent.to_string() + " timed out");
  EXPECT_GE(Clock::now() - start, 200ms);

  // With no server there is no last error to return, so a general text stands in.
  r = support::run(io, vrax::dns::direct_lookup(servers({}), "a.test", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no upstream DNS answered");
}

// lookup_or_deadline races a lookup against a deadline; 1 when the deadline won.
asio::awaitable<std::size_t> lookup_or_deadline(vrax::dns::DirectServerConfig config, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // The operator cancels whichever side is still running and completes once both have ended.
  // Variant index 0 is the lookup and 1 the timer.
  auto r =
      co_await (vrax::dns::direct_lookup(std::move(config), "a.test", 1) || deadline.async_wait(asio::use_awaitable));
  co_return r.index();
}

TEST(DirectLookup, CancelledLookupAsksNoFurtherServer) {
  asio::io_context io;
  ScriptedUdpServer first(io, {});
  ScriptedUdpServer second(io, {});
  const auto start = Clock::now();
  const auto winner = support::run(io, lookup_or_deadline(servers({first.address(), second.address()}, 1000ms), 100ms));
  EXPECT_EQ(winner, 1u);
  // Less than the 1000 ms wait: cancelling has to end the wait for the first server instead of
  // letting it run out.
  EXPECT_LT(Clock::now() - start, 800ms);
  EXPECT_EQ(first.queries_seen(), 1);
  EXPECT_EQ(second.queries_seen(), 0);
}

TEST(DirectLookup, TimeoutCostsTwoSecondsPerServerByDefault) {
  asio::io_context io;
  vrax::dns::DirectServerConfig config;
  config.servers = {silent_port(io)};
  const auto start = Clock::now();
  auto r = support::run(io, vrax::dns::direct_lookup(config, "a.test", 1));
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::TimedOut);
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 3s);
}

TEST(DirectLookup, NameThatCannotBeEncodedIsNotSent) {
  asio::io_context io;
  ScriptedUdpServer server(io, {{0ms, [](vrax::ByteSpan q) { return a_response(q, {}); }}});
  auto r = support::run(io, vrax::dns::direct_lookup(servers({server.address()}), "a..test", 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid DNS name `a..test`: empty label in DNS name");
  // Encoding fails at the empty label between the dots, before anything is sent.
  EXPECT_EQ(server.queries_seen(), 0);
}

}  // namespace
