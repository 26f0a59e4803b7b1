/*
 * Exercises the resolver that keeps one shared socket, with one lookup at a time and then with
 * many at once. resolver() builds it on the test's io_context, and its lookups make progress while
 * that context runs. Foreign datagrams are passed over, an empty answer ends the lookup, and
 * failures lead to the next server, with the last error returned. Sharing adds one demand: an
 * answer must reach the lookup that asked for it.
 */
#include "vrax-dns/resolver/direct_resolver.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>

#include "dnsmasq.hpp"
#include "scripted_udp_server.hpp"
#include "support/run_coroutine.hpp"

namespace {

using namespace std::chrono_literals;
using dns_test::a_response;
using dns_test::ScriptedReply;
using dns_test::ScriptedUdpServer;

std::vector<std::string> texts(const std::vector<vrax::IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

vrax::SocketAddress silent_port(asio::io_context& io) {
  asio::ip::udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
  return {vrax::IpAddress{vrax::Ipv4{{127, 0, 0, 1}}}, s.local_endpoint().port()};
}

std::shared_ptr<vrax::dns::DirectResolver> resolver(asio::io_context& io, std::vector<vrax::SocketAddress> list,
                                                    std::chrono::milliseconds wait = 1000ms) {
  return vrax::dns::make_direct_resolver({std::move(list), wait}, io.get_executor());
}

TEST(SharedSocketResolver, IgnoresForeignResponsesWithinTheSameWait) {
  asio::io_context io;
  const auto real = [](vrax::ByteSpan q) { return a_response(q, {{{10, 1, 1, 1}}}); };
  const auto wrong_id = [](vrax::ByteSpan q) { return a_response(q, {{{10, 9, 9, 9}}}, 0x0001); };
  // Too short to hold the two-byte DNS ID, so it cannot be matched to a waiting lookup and must be
  // passed over.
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
    // The temporary shared_ptr lives until the end of this full expression, so the resolver
    // outlasts the run.
    auto r = support::run(io, resolver(io, {server.address()})->lookup_a("a.test"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(texts(*r), std::vector<std::string>{"10.1.1.1"});
  }
}

TEST(SharedSocketResolver, EmptyAnswerEndsTheLookup) {
  asio::io_context io;
  ScriptedUdpServer first(io, {{0ms, [](vrax::ByteSpan q) { return a_response(q, {}); }}});
  ScriptedUdpServer second(io, {{0ms, [](vrax::ByteSpan q) { return a_response(q, {{{10, 0, 0, 2}}}); }}});
  auto r = support::run(io, resolver(io, {first.address(), second.address()})->lookup_a("a.test"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(second.queries_seen(), 0);
}

TEST(SharedSocketResolver, EveryServerFailingGivesTheLastError) {
  asio::io_context io;
  ScriptedUdpServer malformed(io, {{0ms, [](vrax::ByteSpan q) {
                                      auto r = a_response(q, {{{10, 0, 0, 1}}});
                                      // Removes half of the four address bytes, while the record's
                                      // length field still says four.
                                      r.resize(r.size() - 2);
                                      return r;
                                    }}});
  const auto silent = silent_port(io);
  auto r = support::run(io, resolver(io, {silent, malformed.address()}, 200ms)->lookup_a("a.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "bad DNS response from " + malformed.address().to_string() +
                                       ": DNS answer record runs past the end of the message");
  r = support::run(io, resolver(io, {malformed.address(), silent}, 200ms)->lookup_a("a.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "DNS query to " + silent.to_string() + " timed out");
  r = support::run(io, resolver(io, {})->lookup_a("a.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no upstream DNS answered");
}

// Many lookups share one socket: each gets the answer to its own name.
TEST(SharedSocketResolver, ConcurrentLookupsGetTheirOwnAnswers) {
  std::vector<std::string> records;
  for (int i = 1; i <= 50; ++i) records.push_back("n" + std::to_string(i) + ".test,10.0.0." + std::to_string(i));
  dns_test::Dnsmasq dnsmasq(records);
  ASSERT_TRUE(dnsmasq.running());
  asio::io_context io;
  auto shared = resolver(io, {dnsmasq.address()}, 2000ms);
  // Later rounds reuse the resolver, so state left from finished lookups must not disturb new
  // ones.
  for (int round = 0; round < 3; ++round) {
    // Slot 0 stays unused so that the index equals the number in the name.
    std::vector<std::string> got(51);
    int done = 0;
    for (int i = 1; i <= 50; ++i) {
      asio::co_spawn(io, shared->lookup_a("n" + std::to_string(i) + ".test"), [&got, &done, i](auto, auto r) {
        // Only a result with exactly one address counts; an error, an empty list or extra
        // addresses show up as failed in the comparison below.
        got[static_cast<std::size_t>(i)] = r && r->size() == 1 ? (*r)[0].to_string() : "failed";
        ++done;
      });
    }
    // The loop ends by the count of finished lookups, not when the context runs out of work; the
    // 10 s limit turns a lost answer into a failed comparison rather than a hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (done < 50 && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
    for (int i = 1; i <= 50; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "10.0.0." + std::to_string(i));
  }
}

}  // namespace
