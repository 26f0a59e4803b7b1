#include "vrax-routing/lib/router.hpp"

#include <gtest/gtest.h>

#include "tests/routing/rule_builder.hpp"

namespace vrax::routing {
namespace {

using testing::rule;

const std::string geosite_dir = std::string(VRAX_SOURCE_DIR) + "/tests/routing/data/geosite/";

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
  const auto match = (*router)->evaluate(RouteQuery{Domain{"X.Ab.Cd"}, 1, {}, nullptr, false});
  EXPECT_EQ(match.rule, 0u);
  EXPECT_EQ(match.action.display(), "chain(default)");
}

TEST(BuildRouter, LoadErrorsComeBeforeRuleErrors) {
  auto with = [](std::vector<std::string> geosite, std::optional<std::string> geoip) {
    auto config = lone_legacy_upstream();
    config.routing = config::RoutingConfig{.default_action = {"nope", std::nullopt},
                                           .rules = {},
                                           .strict = false,
                                           .geosite_files = std::move(geosite),
                                           .geoip_db_path = std::move(geoip)};
    return config;
  };
  const auto missing = geosite_dir + "missing.list";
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

}  // namespace
}  // namespace vrax::routing
