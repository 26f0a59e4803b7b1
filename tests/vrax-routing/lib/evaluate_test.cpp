/*
 * Compiles rule sets and checks which rule, tier and action RuleSet::evaluate gives for a target
 * and an optional process. Tiers are tried in ascending number, and in these cases 1 involves a
 * process, 2 is an exact name, 3 a suffix, 4 a network, 5 geosite and 7 the default. Within a tier
 * the earlier rule wins, except that networks are chosen by longest prefix. A fake-IP table
 * supplies names for addresses in the fake range, and its counter shows whether it was asked.
 */
#include <gtest/gtest.h>

#include <map>

#include "tests/vrax-routing/lib/rule_builder.hpp"
#include "vrax-routing/lib/rule_set.hpp"

namespace vrax::routing {
namespace {

using testing::rule;

using config::ActionConfig;
using config::RuleConfig;

const ActionConfig direct{"direct", std::nullopt};
const ActionConfig block{"block", std::nullopt};
ActionConfig proxy(std::string id) { return {"proxy", std::move(id)}; }

// A lookup backed by a plain map, keyed by the dotted text that to_string gives for an address.
// The counter is mutable because the interface method is const, and it lets a test prove that no
// lookup took place.
class FakeIpTable final : public FakeIpLookup {
 public:
  std::optional<std::string> name_for_fake_ip(const Ipv4& address) const override {
    ++lookups;
    auto it = names.find(to_string(address));
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> names;
  mutable int lookups = 0;
};

RuleSet sample_rules() {
  config::RoutingConfig config{
      .default_action = proxy("A"), .rules = {}, .strict = false, .geosite_files = {}, .geoip_db_path = std::nullopt};
  // The expected values below are positions in this list, so a rule inserted in the middle shifts
  // every later index in the case table.
  config.rules = {
      /*0*/ rule(proxy("A")).suffix({"b.c"}),
      /*1*/ rule(direct).process({"BROWSER.EXE"}),
      /*2*/ rule(direct).cidr({"10.0.0.0/8"}),
      /*3*/ rule(block).cidr({"10.1.0.0/16"}).process({"x.exe"}),
      /*4*/ rule({"chain", "B"}).exact({"Exact.Example"}),
      /*5*/ rule(block).exact({"exact.example"}).cidr({"1.2.3.0/24"}),
      /*6*/ rule(proxy("B")).geosite({"games"}),
      /*7*/ rule(block).suffix({"example.org"}).process({"y.exe"}),
      /*8*/ rule(direct).suffix({"example.org"}),
      /*9*/ rule(block).cidr({"2001:db8::/32"}),
      /*10*/ rule(block).exact({"exact.example"}),
      /*11*/ rule(block).suffix({"example.net"}).geosite({"games"}),
      /*12*/ rule(proxy("B")).suffix({"tail.example", "other.example"}),
      /*13*/ rule(block).suffix({"deep.tail.example"}),
  };
  std::vector<GeositeTag> tags;
  tags.push_back(*compile_geosite_tag("games", "games.list", as_bytes("ab.cd\nexact:play.example.net\n")));
  return *RuleSet::compile(config, {"A", "B"}, std::move(tags), nullptr);
}

TEST(Evaluate, TiersDecideBetweenKindsAndRuleOrderWithinATier) {
  const auto rules = sample_rules();
  FakeIpTable fake_ips;
  fake_ips.names = {{"198.18.0.5", "A.B.C"}, {"198.19.255.1", "exact.example"}};
  const std::string none;
  const struct {
    const char* what;
    TargetAddress target;
    std::string process;
    std::optional<std::size_t> rule;
    int tier;
    std::string action;
  } cases[] = {
      {"process tier beats an earlier suffix rule", Domain{"a.b.c"}, "browser.exe", 1, 1, "direct"},
      {"suffix", Domain{"a.b.c"}, none, 0, 3, "proxy(A)"},
      {"names are lower-cased", Domain{"A.B.C"}, none, 0, 3, "proxy(A)"},
      {"suffix needs a label boundary", Domain{"ab.c"}, none, std::nullopt, 7, "proxy(A)"},
      {"only the most specific network is tried", Ipv4{{10, 1, 2, 3}}, "other.exe", std::nullopt, 7, "proxy(A)"},
      {"that network's rule with its process", Ipv4{{10, 1, 2, 3}}, "X.EXE", 3, 1, "block"},
      {"shorter network elsewhere", Ipv4{{10, 2, 0, 1}}, none, 2, 4, "direct"},
      {"exact: earlier of two rules", Domain{"exact.example"}, none, 4, 2, "chain(B)"},
      {"exact domain with a trailing dot is another name", Domain{"exact.example."}, none, std::nullopt, 7, "proxy(A)"},
      {"a rule with a name and a network never matches", Ipv4{{1, 2, 3, 4}}, none, std::nullopt, 7, "proxy(A)"},
      {"geosite", Domain{"x.ab.cd"}, none, 6, 5, "proxy(B)"},
      {"process and suffix rule for its process", Domain{"www.example.org"}, "y.exe", 7, 1, "block"},
      {"suffix rule without process otherwise", Domain{"www.example.org"}, "z.exe", 8, 3, "direct"},
      {"IPv6 network", Ipv6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, none, 9, 4, "block"},
      {"a name that looks like an address is still a name", Domain{"10.1.2.3"}, none, std::nullopt, 7, "proxy(A)"},
      {"suffix rule that also passes its geosite check", Domain{"play.example.net"}, none, 11, 3, "block"},
      {"suffix rule whose geosite fails", Domain{"www.example.net"}, none, std::nullopt, 7, "proxy(A)"},
      {"a rule's second suffix, earlier rule first", Domain{"a.deep.tail.example"}, none, 12, 3, "proxy(B)"},
      {"second listed suffix", Domain{"x.other.example"}, none, 12, 3, "proxy(B)"},
      {"known fake address becomes its name", Ipv4{{198, 18, 0, 5}}, none, 0, 3, "proxy(A)"},
      {"fake range upper half", Ipv4{{198, 19, 255, 1}}, none, 4, 2, "chain(B)"},
      {"unknown fake address stays an address", Ipv4{{198, 18, 0, 6}}, none, std::nullopt, 7, "proxy(A)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RouteQuery query{c.target, 443, std::nullopt, &fake_ips, false};
    // Cases using `none` leave the process name absent instead of passing an empty one.
    if (!c.process.empty()) query.process_name = c.process;
    const auto match = rules.evaluate(query);
    EXPECT_EQ(match.rule, c.rule);
    EXPECT_EQ(match.tier, c.tier);
    EXPECT_EQ(match.action.display(), c.action);
  }
}

TEST(Evaluate, FakeAddressesOutsideTheRangeAreNotLookedUp) {
  const auto rules = sample_rules();
  FakeIpTable fake_ips;
  // Both addresses have an entry whose name would match rule 0. They lie just above and just below
  // the fake range, so reaching the default tier shows that the entries were not used.
  fake_ips.names = {{"198.20.0.1", "a.b.c"}, {"198.17.255.255", "a.b.c"}};
  for (auto target : {Ipv4{{198, 20, 0, 1}}, Ipv4{{198, 17, 255, 255}}}) {
    const auto match = rules.evaluate(RouteQuery{target, 80, std::nullopt, &fake_ips, false});
    EXPECT_EQ(match.tier, default_tier);
  }
  // Goes further than the tier check: the table was not even asked.
  EXPECT_EQ(fake_ips.lookups, 0);
}

TEST(Evaluate, CidrLongestPrefixAcrossManyNetworks) {
  config::RoutingConfig config{
      .default_action = direct, .rules = {}, .strict = false, .geosite_files = {}, .geoip_db_path = std::nullopt};
  // The position of a network here is also the index of its rule. The widest IPv4 network comes
  // first, so plain rule order would give 0 for every IPv4 target.
  const char* networks[] = {"0.0.0.0/0",     "128.0.0.0/1",   "10.0.0.0/8", "10.128.0.0/9",
                            "10.128.0.0/24", "10.128.0.7/32", "::/0",       "fe80::/10"};
  for (const char* n : networks) config.rules.push_back(rule(block).cidr({n}));
  const auto rules = *RuleSet::compile(config, {}, {}, nullptr);
  const struct {
    TargetAddress target;
    std::size_t rule;
  } cases[] = {
      {Ipv4{{1, 1, 1, 1}}, 0},
      {Ipv4{{200, 0, 0, 1}}, 1},
      {Ipv4{{10, 1, 0, 1}}, 2},
      {Ipv4{{10, 200, 0, 1}}, 3},
      {Ipv4{{10, 128, 0, 6}}, 4},
      {Ipv4{{10, 128, 0, 7}}, 5},
      {Ipv6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 7},
      {Ipv6{{0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 6},
  };
  for (const auto& c : cases) {
    const auto match = rules.evaluate(RouteQuery{c.target, 1, std::nullopt, nullptr, false});
    EXPECT_EQ(match.rule, c.rule) << c.rule;
  }
}

}  // namespace
}  // namespace vrax::routing
