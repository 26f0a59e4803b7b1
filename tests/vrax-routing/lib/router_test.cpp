/*
 * Checks build_router end to end: a client configuration goes in, and a router or an error message
 * comes out. The earlier tests fill the configuration in memory, starting from
 * lone_legacy_upstream, while the last two parse TOML text through from_toml. A router that builds
 * is then queried, either with evaluate, which tells which rule matched, or with decide_route,
 * which also weighs the health of the upstreams. The geosite lists are read from the source tree,
 * so VRAX_SOURCE_DIR must be defined at compile time.
 */
#include "vrax-routing/lib/router.hpp"

#include <gtest/gtest.h>

#include "tests/vrax-routing/lib/rule_builder.hpp"
#include "vrax-config/config_load.hpp"
#include "vrax-config/config_validate.hpp"
#include "vrax-routing/lib/route_decision.hpp"

namespace vrax::routing {
namespace {

using testing::rule;

// Ends in a slash because the tests append file names to it directly.
const std::string geosite_dir = std::string(VRAX_SOURCE_DIR) + "/tests/vrax-routing/lib/data/geosite/";

// Leaves the routing section unset; a test that needs rules assigns the whole section itself.
config::ClientConfig lone_legacy_upstream() {
  config::ClientConfig config;
  config::UpstreamConfig u;
  u.id = "default";
  config.upstreams.push_back(u);
  config.effective_default_upstream = "default";
  return config;
}

TEST(BuildRouter, WithoutRoutingSectionTunnelsEverythingThroughTheDefault) {
  auto router = build_router(lone_legacy_upstream());
  ASSERT_TRUE(router) << router.error().message();
  EXPECT_EQ(default_action_line(**router), "vrax-client routing default action: proxy(default)");
  EXPECT_TRUE((*router)->rules().empty());
  const auto match = (*router)->evaluate(RouteQuery{Domain{"any.example"}, 1, {}, nullptr, false});
  // With no rules declared, the match has to be reported as the default tier and not as a rule.
  EXPECT_EQ(match.tier, default_tier);
}

TEST(BuildRouter, LoadsGeositeFilesAndCompilesRules) {
  auto config = lone_legacy_upstream();
  config.routing = config::RoutingConfig{.default_action = {"block", std::nullopt},
                                         .rules = {rule({"chain", "default"}).geosite({"games"})},
                                         .strict = true,
                                         .geosite_files = {geosite_dir + "games.list"},
                                         .geoip_db_path = std::nullopt};
  auto router = build_router(config);
  ASSERT_TRUE(router) << router.error().message();
  EXPECT_EQ(default_action_line(**router), "vrax-client routing default action: block");
  // The default action is block, so chain(default) can only come from rule 0. The mixed-case name
  // also shows that tag matching ignores case.
  const auto match = (*router)->evaluate(RouteQuery{Domain{"X.Ab.Cd"}, 1, {}, nullptr, false});
  EXPECT_EQ(match.rule, 0u);
  EXPECT_EQ(match.action.display(), "chain(default)");
}

TEST(BuildRouter, LoadErrorsComeBeforeRuleErrors) {
  auto with = [](std::vector<std::string> geosite, std::optional<std::string> geoip) {
    auto config = lone_legacy_upstream();
    // The kind `nope` is invalid in all four cases. The first three must still report their load
    // failure; only the last, whose list loads, gets as far as the action check.
    config.routing = config::RoutingConfig{.default_action = {"nope", std::nullopt},
                                           .rules = {},
                                           .strict = false,
                                           .geosite_files = std::move(geosite),
                                           .geoip_db_path = std::move(geoip)};
    return config;
  };
  const auto missing = geosite_dir + "missing.list";
  // In the first case both paths are bad, which shows that geosite files load before the geoip
  // database. In the second, a/ads.txt and b/ads.list both yield the tag `ads`: directory and
  // extension do not count, and the error names the later file.
  const struct {
    config::ClientConfig config;
    std::string message;
  } cases[] = {
      {with({missing}, geosite_dir + "games.list"),
       "routing: failed to load geosite `" + missing + "`: read: No such file or directory (os error 2)"},
      {with({geosite_dir + "a/ads.txt", geosite_dir + "b/ads.list"}, std::nullopt),
       "routing: failed to load geosite `" + geosite_dir + "b/ads.list`: duplicate tag `ads`"},
      {with({}, geosite_dir + "games.list"),
       "routing: failed to load geoip `" + geosite_dir + "games.list`: "},  // reason from the reader
      {with({geosite_dir + "games.list"}, std::nullopt), "routing: unknown action kind `nope`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto router = build_router(c.config);
    ASSERT_FALSE(router);
    EXPECT_TRUE(router.error().message().starts_with(c.message)) << router.error().message();
  }
}

// Expects valid text: a load or validation failure fails the calling test. Warnings are collected
// but not checked.
config::ClientConfig from_toml(const std::string& text) {
  auto config = config::load_config(text);
  EXPECT_TRUE(config) << config.error().to_string();
  std::vector<std::string> warnings;
  EXPECT_TRUE(config::validate_config(*config, warnings));
  return *config;
}

// A prefix to which the tests append their routing section. In TOML a key belongs to the table
// header above it, so the two top-level keys come first, and appended text must open with its own
// header or it would land in the `us` upstream.
const std::string two_upstreams = R"(
default_upstream = "eu"
fallback_upstream = "us"
[[upstreams]]
id = "eu"
server = "eu.example:443"
sni = "cdn.example"
uuid = "00112233-4455-6677-8899-aabbccddeeff"
verify_cert = true
[[upstreams]]
id = "us"
server = "us.example:443"
sni = "cdn.example"
uuid = "00112233-4455-6677-8899-aabbccddeeff"
verify_cert = true
)";

TEST(BuildRouter, FromAConfigurationFile) {
  const auto config = from_toml(two_upstreams + R"(
[routing]
default_action = { kind = "proxy", upstream = "eu" }
strict = true
geosite_files = [")" + geosite_dir +
                                R"(games.list"]

[[routing.rules]]
match_domain_suffix = ["Example.ORG"]
action = { kind = "direct" }

[[routing.rules]]
match_cidr = ["192.168.7.7/16"]
match_process_name = ["Game.exe"]
action = { kind = "chain", upstream = "us" }

[[routing.rules]]
match_geosite = ["games"]
action = { kind = "block" }
)");
  auto router = build_router(config);
  ASSERT_TRUE(router) << router.error().message();
  EXPECT_EQ(default_action_line(**router), "vrax-client routing default action: proxy(eu)");

  // Only `eu` is degraded, so traffic meant for the default has to move while `us` stays usable.
  class DegradedEu final : public UpstreamHealthView {
    UpstreamHealth try_health(std::string_view id, std::chrono::steady_clock::time_point) const override {
      return id == "eu" ? UpstreamHealth::Degraded : UpstreamHealth::Healthy;
    }
  } health;
  const auto now = std::chrono::steady_clock::now();
  auto decide_for = [&](TargetAddress target, std::optional<std::string> process) {
    return decide_route(**router, RouteQuery{std::move(target), 443, std::move(process), nullptr, false}, config,
                        health, now);
  };
  using D = RouteDecision::Kind;
  EXPECT_EQ(decide_for(Domain{"www.example.org"}, std::nullopt).decision, (RouteDecision{D::Direct, {}}));
  EXPECT_EQ(decide_for(Ipv4{{192, 168, 1, 1}}, "GAME.EXE").decision, (RouteDecision{D::Tunnel, "us"}));
  EXPECT_EQ(decide_for(Domain{"x.ab.cd"}, std::nullopt).decision, (RouteDecision{D::Block, {}}));
  // No rule matches, so the default proxy(eu) applies; `eu` is degraded and the tunnel goes to
  // `us`, the configured fallback_upstream.
  const auto fallback = decide_for(Domain{"other.example"}, std::nullopt);
  EXPECT_EQ(fallback.decision, (RouteDecision{D::Tunnel, "us"}));
  const std::vector<RouteLogLine> fallback_lines{
      {RouteLogLine::Kind::Fallback, "route other.example:443 -> tunnel(eu) [DEGRADED] → fallback tunnel(us)"}};
  EXPECT_EQ(fallback.log_lines, fallback_lines);
}

TEST(BuildRouter, RoutingErrorsFromAConfigurationFile) {
  // The text loads and validates without a geoip path; the gap is reported only when the router is
  // built.
  const auto config = from_toml(two_upstreams + R"(
[routing]
default_action = { kind = "direct" }
[[routing.rules]]
match_geoip = ["DE"]
action = { kind = "block" }
)");
  auto router = build_router(config);
  ASSERT_FALSE(router);
  EXPECT_EQ(router.error().message(), "routing: match_geoip used but `geoip_db_path` is not set");
}

}  // namespace
}  // namespace vrax::routing
