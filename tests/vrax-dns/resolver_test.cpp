/*
 * Drives the resolver's query handling without sockets: ask() runs one handle_query coroutine on
 * the fixture's io_context, and read_reply() decodes the bytes that come back. The rules choose
 * between a block, a real lookup through ScriptedDirect and a fake address from the pool. Tests
 * then look at the reply, at the pool's size and at the names ScriptedDirect was asked for, to see
 * which path was taken. The resolver is built at the first ask, so settings and the pinner have to
 * be in place before it.
 */
#include "vrax-dns/resolver/resolver.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <map>

#include "support/run_coroutine.hpp"
#include "tests/vrax-dns/recording_routes.hpp"
#include "tests/vrax-routing/lib/rule_builder.hpp"
#include "vrax-core/socket_address.hpp"

namespace vrax::dns {
namespace {

using routing::testing::rule;

Ipv4 ip(std::string_view text) { return *parse_ipv4(text); }

// ScriptedDirect answers from a table; a name not in it fails like a
// resolver that never answered.
class ScriptedDirect final : public DirectResolver {
 public:
  std::map<std::string, std::vector<IpAddress>> answers;
  std::vector<std::string> asked;
  asio::awaitable<DirectLookupResult> lookup_a(std::string name) override {
    // Recorded before the table is searched, so failed lookups count too, and an empty `asked`
    // proves that no lookup took place.
    asked.push_back(name);
    auto found = answers.find(name);
    if (found == answers.end()) {
      co_return std::unexpected(DirectLookupError{DirectLookupError::Kind::TimedOut, "127.0.0.1:53", ""});
    }
    // An entry with an empty list is a successful lookup without addresses, unlike a name missing
    // from the table, which fails.
    co_return found->second;
  }
};

std::shared_ptr<const routing::RuleSet> rules() {
  config::RoutingConfig c;
  c.default_action = {"proxy", "up"};
  // blocked.discord.media matches both the exact block rule and the direct suffix rule, and the
  // tests expect the block. The chain rule gives a second way into the tunnel besides the default
  // action.
  c.rules = {rule({"direct", {}}).suffix({"direct.test"}), rule({"block", {}}).suffix({"blocked.test"}),
             rule({"block", {}}).exact({"blocked.discord.media"}), rule({"direct", {}}).suffix({"discord.media"}),
             rule({"chain", "up"}).suffix({"chained.test"})};
  return std::make_shared<routing::RuleSet>(*routing::RuleSet::compile(c, {"up"}, {}, nullptr));
}

Bytes query(std::string_view name, std::uint16_t qtype = qtype_a, std::uint16_t id = 0x1234) {
  return *build_upstream_query(name, qtype, id);
}

struct Reply {
  // -1 cannot come from a message, whose code is 0 to 15, so a Reply left at its default never
  // passes for an answer.
  int rcode = -1;
  std::vector<IpAddress> addresses;
  std::uint32_t first_ttl = 0;
};

Reply read_reply(const Bytes& response) {
  Reply r;
  EXPECT_GE(response.size(), header_len);
  // The response code is the low four bits of the header's fourth byte. The high bits hold flags.
  r.rcode = response[3] & 0x0f;
  auto answers = parse_upstream_answers(response, qtype_a);
  EXPECT_TRUE(answers.has_value());
  if (answers) r.addresses = *answers;
  if (!r.addresses.empty()) {
    const auto end = parse_question(response)->end;
    // The first record starts where the question ends. With its name as a two-byte pointer, then
    // two bytes each of type and class, the TTL takes bytes 6 to 9, high half first. A name
    // written out in full would shift these offsets.
    r.first_ttl = (std::uint32_t{load_be16(response, end + 6)} << 16) | load_be16(response, end + 8);
  }
  return r;
}

class ResolverTest : public ::testing::Test {
 protected:
  std::optional<Bytes> ask(const Bytes& message) { return support::run(io, resolver().handle_query(message)); }
  Reply ask_reply(std::string_view name, std::uint16_t qtype = qtype_a) {
    auto response = ask(query(name, qtype));
    EXPECT_TRUE(response.has_value()) << name;
    return response ? read_reply(*response) : Reply{};
  }
  Resolver& resolver() {
    // Built once from the fixture's values at that moment. A test that changes settings after an
    // ask has to call resolver_.reset() first. The pool and the scripted answers live in the
    // fixture and survive that.
    if (!resolver_) resolver_.emplace(rules(), pool, direct, pinner, settings);
    return *resolver_;
  }

  asio::io_context io;
  std::shared_ptr<FakeIpPool> pool = std::make_shared<FakeIpPool>(65536);
  std::shared_ptr<ScriptedDirect> direct = std::make_shared<ScriptedDirect>();
  std::shared_ptr<HostRoutePinner> pinner;
  ResolverSettings settings;
  std::optional<Resolver> resolver_;
};

TEST_F(ResolverTest, TunnelledNameGetsAFakeAddressThatMapsBack) {
  for (auto name : {"video.example.com", "a.chained.test"}) {
    const auto reply = ask_reply(name);
    EXPECT_EQ(reply.rcode, 0);
    ASSERT_EQ(reply.addresses.size(), 1u) << name;
    EXPECT_EQ(reply.first_ttl, 30u);
    EXPECT_EQ(pool->name_for_fake_ip(reply.addresses[0].v4()), name);
  }
  // Both spellings have to give the same address, so the name is looked up in the pool without
  // regard to case.
  EXPECT_EQ(ask_reply("VIDEO.Example.com").addresses, ask_reply("video.example.com").addresses);
  EXPECT_TRUE(direct->asked.empty());
}

// One tunnelled and one direct name, so the setting is seen to apply to fake and real addresses
// alike.
TEST_F(ResolverTest, AnswerTtlIsTheConfiguredOne) {
  settings.answer_ttl = 7;
  direct->answers["a.direct.test"] = {IpAddress{ip("192.0.2.1")}};
  EXPECT_EQ(ask_reply("tunnelled.example").first_ttl, 7u);
  EXPECT_EQ(ask_reply("a.direct.test").first_ttl, 7u);
}

TEST_F(ResolverTest, AnswersWithoutAddresses) {
  struct Case {
    const char* name;
    std::uint16_t qtype;
    int rcode;
  };
  // Blocked names get NXDOMAIN (3) for A and AAAA, but NOERROR (0) for type 15, MX. For names that
  // are not blocked, AAAA and MX get an empty NOERROR, and neither the pool nor the direct server
  // is used.
  const Case cases[] = {
      {"x.blocked.test", qtype_a, 3},        {"x.blocked.test", qtype_aaaa, 3}, {"video.example.com", qtype_aaaa, 0},
      {"a.direct.test", qtype_aaaa, 0},      {"video.example.com", 15, 0},      {"x.blocked.test", 15, 0},
      {"blocked.discord.media", qtype_a, 3},
  };
  for (const auto& c : cases) {
    const auto reply = ask_reply(c.name, c.qtype);
    EXPECT_EQ(reply.rcode, c.rcode) << c.name << " type " << c.qtype;
    EXPECT_TRUE(reply.addresses.empty()) << c.name;
  }
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_TRUE(direct->asked.empty());
}

TEST_F(ResolverTest, DirectNameGetsItsRealIpv4AddressesInOrder) {
  // The IPv6 address in the middle has to be dropped from the A answer. Since .9 stands before .3,
  // sorting the rest would be noticed.
  direct->answers["two.direct.test"] = {IpAddress{ip("192.0.2.9")}, IpAddress{*parse_ipv6("2001:db8::1")},
                                        IpAddress{ip("192.0.2.3")}};
  direct->answers["none.direct.test"] = {};
  auto reply = ask_reply("two.direct.test");
  EXPECT_EQ(reply.rcode, 0);
  EXPECT_EQ(reply.addresses, (std::vector<IpAddress>{IpAddress{ip("192.0.2.9")}, IpAddress{ip("192.0.2.3")}}));
  reply = ask_reply("none.direct.test");
  EXPECT_EQ(reply.rcode, 0);
  EXPECT_TRUE(reply.addresses.empty());
  // A failed lookup is SERVFAIL (2), kept apart from the empty NOERROR above, which says that the
  // name has no address.
  EXPECT_EQ(ask_reply("unreachable.direct.test").rcode, 2);  // every direct server failed
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(ResolverTest, FakeDirectGivesDirectNamesFakeAddressesUnlessSplitDirectWantsRealOnes) {
  settings.fake_direct = true;
  direct->answers["a.direct.test"] = {IpAddress{ip("192.0.2.1")}};
  auto reply = ask_reply("a.direct.test");
  ASSERT_EQ(reply.addresses.size(), 1u);
  EXPECT_TRUE(is_fake_ip(reply.addresses[0].v4()));
  EXPECT_TRUE(direct->asked.empty());

  // fake_direct stays on here, so the real address shows that split_direct_real_dns wins when both
  // are set.
  resolver_.reset();
  settings.split_direct_real_dns = true;
  reply = ask_reply("a.direct.test");
  EXPECT_EQ(reply.addresses, std::vector<IpAddress>{IpAddress{ip("192.0.2.1")}});
}

// The media domain is answered with a fake address and a short TTL even
// where the rules send it direct; only a block rule wins over that.
TEST_F(ResolverTest, MediaDomainGetsAFakeAddressWithAShortTtl) {
  for (auto name : {"discord.media", "eu-west1.discord.media"}) {
    const auto reply = ask_reply(name);
    ASSERT_EQ(reply.addresses.size(), 1u) << name;
    EXPECT_TRUE(is_fake_ip(reply.addresses[0].v4()));
    EXPECT_EQ(reply.first_ttl, media_domain_ttl);
  }
  EXPECT_TRUE(direct->asked.empty());
  // Letter case and a trailing dot are ignored, but the match has to start at a label:
  // notdiscord.media ends in the same letters and is still another domain.
  EXPECT_TRUE(is_media_domain("Voice.DISCORD.media."));
  EXPECT_FALSE(is_media_domain("notdiscord.media"));
  EXPECT_FALSE(is_media_domain("media"));
}

TEST_F(ResolverTest, MalformedQueriesAreIgnoredAndExtraQuestionsRefused) {
  const auto valid = query("video.example.com");
  auto with_qdcount = [&](Bytes m, std::uint16_t n) {
    // The question count is the big-endian number in header bytes 4 and 5, so 2 is written as 00
    // 02. The question itself stays as it was.
    m.at(4) = static_cast<std::uint8_t>(n >> 8);
    m.at(5) = static_cast<std::uint8_t>(n);
    return m;
  };
  auto response = ask(with_qdcount(valid, 2));
  ASSERT_TRUE(response.has_value());
  // A readable query with a count other than one gets REFUSED (5), so the client hears back.
  // Broken messages get no response at all.
  EXPECT_EQ(read_reply(*response).rcode, 5);
  response = ask(with_qdcount(valid, 0));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(read_reply(*response).rcode, 5);

  Bytes compressed(valid.begin(), valid.begin() + 12);
  for (std::uint8_t b : {0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01}) compressed.push_back(b);
  Bytes long_label(valid.begin(), valid.begin() + 12);
  // 64 is one above the longest legal label. Enough bytes follow to fill it, so the length is what
  // fails, not the end of the message.
  long_label.push_back(64);
  long_label.resize(long_label.size() + 64 + 5, 'a');
  // The last entry both claims two questions and is cut short. It has to be ignored, so a broken
  // question counts before the REFUSED answer is considered.
  const Bytes ignored[] = {
      Bytes(valid.begin(), valid.begin() + 11),  // shorter than a header
      Bytes(valid.begin(), valid.end() - 2),     // QCLASS cut off
      Bytes(valid.begin(), valid.begin() + 14),  // label runs past the end
      compressed,
      long_label,
      with_qdcount(Bytes(valid.begin(), valid.end() - 1), 2),
  };
  for (const auto& m : ignored) EXPECT_FALSE(ask(m).has_value()) << m.size();
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(ResolverTest, DirectAnswerWaitsForItsHostRoutes) {
  // The route commands run on this single thread, apart from the io_context that runs the query.
  asio::thread_pool blocking(1);
  auto routes = std::make_shared<dns_test::RecordingRoutes>();
  routes->fail_for(ip("192.0.2.3"));
  pinner = std::make_shared<HostRoutePinner>(ip("10.0.0.1"), routes, blocking.get_executor());
  settings.split_direct_real_dns = true;
  direct->answers["two.direct.test"] = {IpAddress{ip("192.0.2.9")}, IpAddress{ip("192.0.2.3")}};

  ::testing::internal::CaptureStderr();
  const auto reply = ask_reply("two.direct.test");
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.addresses.size(), 2u);
  const std::vector<platform::GatewayRoute> asked{{ip("192.0.2.9"), 32, ip("10.0.0.1")},
                                                  {ip("192.0.2.3"), 32, ip("10.0.0.1")}};
  EXPECT_EQ(routes->asked(), asked);  // both commands ran before the answer came back
  // Only the route whose command succeeded counts as installed.
  EXPECT_EQ(pinner->installed(), std::vector<platform::GatewayRoute>{asked[0]});
  EXPECT_EQ(err,
            "vrax-dns: /32 bypass route 192.0.2.3/32 via 10.0.0.1 failed: RTNETLINK answers: Network is unreachable\n");

  ask_reply("two.direct.test");  // looked up again: added again
  EXPECT_EQ(routes->asked().size(), 4u);
  ask_reply("video.example.com");  // tunnelled: nothing to pin
  EXPECT_EQ(routes->asked().size(), 4u);
  blocking.join();
}

}  // namespace
}  // namespace vrax::dns
