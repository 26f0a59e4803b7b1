/*
 * Exercises RuleSet::compile, which turns a RoutingConfig into normalised rules or an error
 * message. The local compile helper fixes the upstream ids and the single geosite tag, so the
 * tests vary only the configuration, which with_rules assembles. One test goes through rejected
 * configurations, one inspects the compiled fields of accepted rules, and one covers the duplicate
 * check of strict mode. No query is evaluated here; matching is left to the router tests.
 */
#include "vrax-routing/lib/rule_set.hpp"

#include <gtest/gtest.h>

#include "tests/vrax-routing/lib/rule_builder.hpp"

namespace vrax::routing {
namespace {

using testing::rule;

using config::ActionConfig;
using config::RoutingConfig;
using config::RuleConfig;

// Upper-case on purpose for the tests: the rejection table uses `a` to show that ids are compared
// exactly, and `C` as an id that is not listed.
const std::vector<std::string> upstream_ids = {"A", "B"};
const ActionConfig direct{"direct", std::nullopt};

// The list content is given as bytes. The tag sits at index 0, which the normalisation test relies
// on.
std::vector<GeositeTag> games_tag() {
  std::vector<GeositeTag> tags;
  tags.push_back(*compile_geosite_tag("games", "games.list", as_bytes("ab.cd\n")));
  return tags;
}

// Rules with match_geoip compile even though the last argument is null: what the compile step
// insists on is that geoip_db_path is set in the configuration.
std::expected<RuleSet, RoutingError> compile(const RoutingConfig& config) {
  return RuleSet::compile(config, upstream_ids, games_tag(), nullptr);
}

// Sets a geoip path so that country rules get past the missing-database check; the one case that
// wants that error resets it.
RoutingConfig with_rules(std::vector<RuleConfig> rules, bool strict = false) {
  return RoutingConfig{.default_action = direct,
                       .rules = std::move(rules),
                       .strict = strict,
                       .geosite_files = {},
                       .geoip_db_path = "country.mmdb"};
}

RuleConfig cidr_rule(std::vector<std::string> cidrs) { return rule(direct).cidr(std::move(cidrs)); }

TEST(RuleSetCompile, RejectsBadConfigurationsWithTheirMessage) {
  // Valid as it stands, so in the cases built on it the replaced action is the only thing wrong.
  const RuleConfig any_domain = rule(direct).exact({"a.example"});
  auto with_action = [&](ActionConfig action) {
    auto r = any_domain;
    r.action = std::move(action);
    return with_rules({r});
  };
  // Has no rules, so the error can only come from the default action. with_action does the
  // reverse, keeping a valid default and putting the bad action in a rule; both places must give
  // the same messages.
  auto default_action = [&](ActionConfig action) {
    auto config = with_rules({});
    config.default_action = std::move(action);
    return config;
  };
  auto no_geoip_path = with_rules({rule(direct).geoip({"US"})});
  no_geoip_path.geoip_db_path.reset();

  // Messages are compared whole and quote the value as it was written, so ` usa ` keeps its
  // spaces. Rule numbers count from zero. A prefix length may be at most 32 for IPv4 and 128 for
  // IPv6, hence the cases 33 and 129.
  const struct {
    const char* what;
    RoutingConfig config;
    std::string message;
  } cases[] = {
      {"capitalised kind", default_action({"Proxy", "A"}), "routing: unknown action kind `Proxy`"},
      {"unknown kind", with_action({"reject", std::nullopt}), "routing: unknown action kind `reject`"},
      {"proxy without upstream", default_action({"proxy", std::nullopt}),
       "routing: proxy/chain action without `upstream`"},
      {"chain without upstream", with_action({"chain", std::nullopt}),
       "routing: proxy/chain action without `upstream`"},
      {"block with upstream", with_action({"block", "A"}), "routing: `upstream` only applies to proxy/chain actions"},
      {"direct with upstream", default_action({"direct", "A"}),
       "routing: `upstream` only applies to proxy/chain actions"},
      {"unknown upstream", with_action({"proxy", "C"}), "routing: unknown upstream `C`"},
      {"upstream ids are case-sensitive", with_action({"chain", "a"}), "routing: unknown upstream `a`"},
      {"first rule without match fields", with_rules({rule(direct)}), "routing: rule #0 declares no match_* fields"},
      {"later rule without match fields", with_rules({any_domain, rule(direct)}),
       "routing: rule #1 declares no match_* fields"},
      {"action is checked before match fields", with_rules({rule({"nope", std::nullopt})}),
       "routing: unknown action kind `nope`"},
      {"geoip without a database", no_geoip_path, "routing: match_geoip used but `geoip_db_path` is not set"},
      {"prefix too long for IPv4", with_rules({cidr_rule({"10.0.0.0/33"})}), "routing: invalid CIDR `10.0.0.0/33`"},
      {"no prefix length", with_rules({cidr_rule({"10.0.0.0"})}), "routing: invalid CIDR `10.0.0.0`"},
      {"prefix too long for IPv6", with_rules({cidr_rule({"fe80::/129"})}), "routing: invalid CIDR `fe80::/129`"},
      {"sign without digits", with_rules({cidr_rule({"10.0.0.0/+"})}), "routing: invalid CIDR `10.0.0.0/+`"},
      {"negative length", with_rules({cidr_rule({"10.0.0.0/-1"})}), "routing: invalid CIDR `10.0.0.0/-1`"},
      {"surrounding space", with_rules({cidr_rule({"10.0.0.0/8 "})}), "routing: invalid CIDR `10.0.0.0/8 `"},
      {"host name", with_rules({cidr_rule({"example.com/8"})}), "routing: invalid CIDR `example.com/8`"},
      {"second slash", with_rules({cidr_rule({"10.0.0.0/8/8"})}), "routing: invalid CIDR `10.0.0.0/8/8`"},
      {"unknown geosite tag", with_rules({rule(direct).geosite({"Games"})}),
       "routing: match_geosite references unknown tag `Games`"},
      {"three letters", with_rules({rule(direct).geoip({" usa "})}),
       "routing: invalid ISO 3166-1 country code ` usa ` (expected two letters)"},
      {"letter and digit", with_rules({rule(direct).geoip({"U1"})}),
       "routing: invalid ISO 3166-1 country code `U1` (expected two letters)"},
      {"empty code", with_rules({rule(direct).geoip({""})}),
       "routing: invalid ISO 3166-1 country code `` (expected two letters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rules = compile(c.config);
    // Stops here if the configuration was accepted, because error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().message(), c.message);
  }
}

TEST(RuleSetCompile, NormalisesMatchValues) {
  auto rules = compile(with_rules({
      rule({"proxy", "B"})
          .exact({"WWW.Example.COM"})
          .suffix({".Example.ORG", "Plain.Net."})
          .cidr({"10.1.2.3/8", "192.168.7.9/+24", "2001:db8::1/32", "::1/0", "1.2.3.4/032"})
          .process({"Game.EXE"})
          .geosite({"games"})
          .geoip({" us\t", "gB"}),
      rule({"chain", "A"}).cidr({"0.0.0.0/0"}),
  }));
  ASSERT_TRUE(rules) << rules.error().message();
  const auto& r0 = rules->rules()[0];
  EXPECT_EQ(r0.exact, std::vector<std::string>{"www.example.com"});
  // Suffixes are lower-cased and nothing more: the leading dot of the first and the trailing dot
  // of the second are kept.
  EXPECT_EQ(r0.suffixes, (std::vector<std::string>{".example.org", "plain.net."}));
  std::vector<std::string> cidrs;
  for (const auto& n : r0.cidrs) cidrs.push_back(n.to_string());
  EXPECT_EQ(cidrs, (std::vector<std::string>{"10.0.0.0/8", "192.168.7.0/24", "2001:db8::/32", "::/0", "1.2.3.4/32"}));
  // Keeps the configured spelling, unlike the domains, so matching that ignores case cannot rely
  // on a lower-cased name here.
  EXPECT_EQ(r0.process_names, std::vector<std::string>{"Game.EXE"});
  // Holds positions in the tag list given to compile, not tag names.
  EXPECT_EQ(r0.geosite, std::vector<std::size_t>{0});
  // Codes are trimmed and then upper-cased. The two-letter check applies after trimming: ` us`
  // plus a tab is four characters long yet passes, while ` usa ` still has three letters and is
  // refused.
  EXPECT_EQ(r0.geoip, (std::vector<std::string>{"US", "GB"}));
  // The order is fixed, with the process name first, although the chain above sets exact first.
  // Each kind appears once however many values it has, such as five networks.
  EXPECT_EQ(r0.kinds, (std::vector<MatchKind>{MatchKind::ProcessName, MatchKind::Exact, MatchKind::Suffix,
                                              MatchKind::Cidr, MatchKind::Geosite, MatchKind::Geoip}));
  EXPECT_EQ(r0.action.display(), "proxy(B)");

  const auto& r1 = rules->rules()[1];
  EXPECT_TRUE(r1.kinds.empty());  // one kind: nothing else to check
  // The position in the configuration, counted from zero, as in the `rule #1` of the error
  // messages.
  EXPECT_EQ(r1.number, 1u);
  EXPECT_EQ(r1.action.display(), "chain(A)");
  EXPECT_EQ(rules->default_action().display(), "direct");
}

TEST(RuleSetCompile, StrictModeClaimsExactThenCidrThenSuffix) {
  auto exact = [](std::vector<std::string> v) { return rule(direct).exact(std::move(v)); };
  auto suffix = [](std::vector<std::string> v) { return rule(direct).suffix(std::move(v)); };
  const struct {
    const char* what;
    std::vector<RuleConfig> rules;
    std::string message;
  } cases[] = {
      {"exact in another case",
       {exact({"A.Example"}), exact({"a.example"})},
       "routing: rule #1 is unreachable: domain_exact `a.example` already claimed"},
      {"exact twice in one rule",
       {exact({"x.example", "X.example"})},
       "routing: rule #0 is unreachable: domain_exact `x.example` already claimed"},
      {"networks equal once host bits are cleared",
       {cidr_rule({"10.0.0.0/8"}), cidr_rule({"10.9.9.9/8"})},
       "routing: rule #1 is unreachable: CIDR `10.0.0.0/8` already claimed"},
      {"IPv6 network",
       {cidr_rule({"2001:db8::/32"}), cidr_rule({"2001:db8::1/32"})},
       "routing: rule #1 is unreachable: CIDR `2001:db8::/32` already claimed"},
      {"suffix",
       {suffix({"b.c"}), suffix({"B.C"})},
       "routing: rule #1 is unreachable: domain_suffix `b.c` already claimed"},
      // The exact pass runs over every rule before the CIDR pass starts.
      {"pass order beats rule order",
       {cidr_rule({"10.0.0.0/8"}), cidr_rule({"10.0.0.0/8"}), exact({"e.example"}), exact({"e.example"})},
       "routing: rule #3 is unreachable: domain_exact `e.example` already claimed"},
      {"CIDR pass before suffix pass",
       {suffix({"s.example"}), suffix({"s.example"}), cidr_rule({"::/0"}), cidr_rule({"::/0"})},
       "routing: rule #3 is unreachable: CIDR `::/0` already claimed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto strict = compile(with_rules(c.rules, true));
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message(), c.message);
    // The same rules must compile with strict off, which shows that the duplicate is the only
    // reason for the rejection.
    EXPECT_TRUE(compile(with_rules(c.rules, false)));
  }
  // Different kinds never claim each other's values.
  EXPECT_TRUE(compile(with_rules({exact({"b.c"}), suffix({"b.c"})}, true)));
}

}  // namespace
}  // namespace vrax::routing
