/*
 * Tests how a matched rule becomes a route. decide_route combines the rule's action, the
 * upstream's health, pinning and the fallback setting into a decision and a list of log lines,
 * without printing. decide does the same work and writes to standard error those lines that
 * route_log_should_print lets through. A fake health view and a fixed time keep the table cases
 * independent of real upstreams and clocks.
 */
#include "vrax-routing/lib/route_decision.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "tests/vrax-routing/lib/rule_builder.hpp"
#include "vrax-routing/lib/route_log.hpp"

namespace vrax::routing {
namespace {

using testing::rule;
using Clock = std::chrono::steady_clock;

// Answers from a map and reports any id not listed as Healthy. It also records which ids were
// asked about and the time passed in. Those records are mutable because the interface method is
// const.
class FakeHealth final : public UpstreamHealthView {
 public:
  UpstreamHealth try_health(std::string_view id, Clock::time_point now) const override {
    asked.emplace_back(id);
    last_now = now;
    auto it = states.find(std::string(id));
    return it == states.end() ? UpstreamHealth::Healthy : it->second;
  }
  std::map<std::string, UpstreamHealth> states;
  mutable std::vector<std::string> asked;
  mutable Clock::time_point last_now{};
};

// Defines the upstreams A, B and F with A as the default. F exists even when it is not set as the
// fallback. Gone is not among them, which is what makes the rule naming it refer to an unknown
// upstream.
config::ClientConfig client_config(bool with_fallback) {
  config::ClientConfig config;
  for (const char* id : {"A", "B", "F"}) {
    config::UpstreamConfig u;
    u.id = id;
    config.upstreams.push_back(u);
  }
  config.effective_default_upstream = "A";
  if (with_fallback) config.fallback_upstream = "F";
  return config;
}

// Names such as a.example and all plain addresses match no rule here and take the default, proxy
// through A. The id list given to compile includes Gone.
RuleSet decision_rules() {
  const config::ActionConfig direct{"direct", std::nullopt};
  config::RoutingConfig config{.default_action = {"proxy", "A"},
                               .rules = {},
                               .strict = false,
                               .geosite_files = {},
                               .geoip_db_path = std::nullopt};
  config.rules = {
      rule(direct).suffix({"direct.example"}),
      rule({"block", std::nullopt}).suffix({"block.example"}),
      rule({"chain", "B"}).suffix({"b.example"}),
      // Compiled against an id the running configuration no longer has.
      rule({"proxy", "Gone"}).suffix({"gone.example"}),
  };
  return *RuleSet::compile(config, {"A", "B", "F", "Gone"}, {}, nullptr);
}

TEST(RouteDecision, ChoosesAndLogsByActionAndHealth) {
  const auto rules = decision_rules();
  using H = UpstreamHealth;
  using D = RouteDecision::Kind;
  using L = RouteLogLine::Kind;
  // The health given in a case belongs to A alone. When A is degraded, F is used only if a
  // fallback is set and the flow is not pinned; otherwise A stays and the log line says why. B is
  // not listed in the fake, so it counts as healthy even while A is degraded. For gone.example the
  // warning comes first, then the default A goes through the same health check and ends at F. The
  // lines are compared in order.
  const struct {
    const char* what;
    TargetAddress target;
    H health_of_a;
    bool pinned;
    bool fallback;
    RouteDecision decision;
    std::vector<RouteLogLine> lines;
  } cases[] = {
      {"direct",
       Domain{"www.direct.example"},
       H::Healthy,
       false,
       true,
       {D::Direct, {}},
       {{L::Direct, "route www.direct.example:443 -> direct"}}},
      {"block",
       Domain{"block.example"},
       H::Degraded,
       false,
       true,
       {D::Block, {}},
       {{L::Block, "route block.example:443 -> block"}}},
      {"healthy",
       Domain{"a.example"},
       H::Healthy,
       false,
       true,
       {D::Tunnel, "A"},
       {{L::Tunnel, "route a.example:443 -> tunnel(A)"}}},
      {"busy counts as healthy",
       Domain{"a.example"},
       H::Busy,
       false,
       true,
       {D::Tunnel, "A"},
       {{L::Tunnel, "route a.example:443 -> tunnel(A)"}}},
      {"no pool",
       Domain{"a.example"},
       H::NoPool,
       false,
       true,
       {D::Tunnel, "A"},
       {{L::Tunnel, "route a.example:443 -> tunnel(A)"}}},
      {"degraded with fallback",
       Domain{"a.example"},
       H::Degraded,
       false,
       true,
       {D::Tunnel, "F"},
       {{L::Fallback, "route a.example:443 -> tunnel(A) [DEGRADED] → fallback tunnel(F)"}}},
      {"degraded and pinned",
       Domain{"a.example"},
       H::Degraded,
       true,
       true,
       {D::Tunnel, "A"},
       {{L::Tunnel, "route a.example:443 -> tunnel(A) [PINNED, degraded, fallback suppressed]"}}},
      {"degraded without fallback",
       Domain{"a.example"},
       H::Degraded,
       false,
       false,
       {D::Tunnel, "A"},
       {{L::Tunnel, "route a.example:443 -> tunnel(A) [DEGRADED, no fallback configured]"}}},
      {"chain through another upstream",
       Domain{"b.example"},
       H::Degraded,
       false,
       true,
       {D::Tunnel, "B"},
       {{L::Tunnel, "route b.example:443 -> tunnel(B)"}}},
      {"unknown upstream falls back to the default",
       Domain{"gone.example"},
       H::Degraded,
       false,
       true,
       {D::Tunnel, "F"},
       {{L::Warning, "warn: rule referenced unknown upstream `Gone`; using default `A`"},
        {L::Fallback, "route gone.example:443 -> tunnel(A) [DEGRADED] → fallback tunnel(F)"}}},
      {"IPv4 target",
       Ipv4{{192, 0, 2, 7}},
       H::Healthy,
       false,
       true,
       {D::Tunnel, "A"},
       {{L::Tunnel, "route 192.0.2.7:443 -> tunnel(A)"}}},
      {"IPv6 target",
       Ipv6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
       H::Healthy,
       false,
       true,
       {D::Tunnel, "A"},
       {{L::Tunnel, "route [2001:db8::1]:443 -> tunnel(A)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHealth health;
    // F is degraded in every case and is still chosen as the fallback, so its state cannot have
    // influenced the decision.
    health.states = {{"A", c.health_of_a}, {"F", UpstreamHealth::Degraded}};
    // Differs from the fake's initial last_now, so the later comparison proves that this very time
    // was passed on.
    const auto now = Clock::time_point{} + std::chrono::seconds(42);
    RouteQuery query{c.target, 443, std::nullopt, nullptr, c.pinned};
    const auto outcome = decide_route(rules, query, client_config(c.fallback), health, now);
    EXPECT_EQ(outcome.decision, c.decision);
    EXPECT_EQ(outcome.log_lines, c.lines);
    // Only the chosen upstream is examined; the fallback's health is not.
    for (const auto& id : health.asked) EXPECT_NE(id, "F");
    // A direct or blocked route need not ask about health. last_now would then still hold its
    // initial value and the comparison would fail for no good reason.
    if (!health.asked.empty()) {
      EXPECT_EQ(health.last_now, now);
    }
  }
}

TEST(RouteLog, GateKeepsDirectBlockFallbackAndWarningsVisible) {
  using L = RouteLogLine::Kind;
  // Only the ordinary tunnel line depends on the verbose setting. Note that a degraded tunnel
  // without a fallback is logged with the kind Tunnel, so it is hidden too when verbose is off.
  const struct {
    L kind;
    bool quiet;  // printed with verbose routes off
  } cases[] = {
      {L::Direct, true}, {L::Block, true}, {L::Fallback, true}, {L::Warning, true}, {L::Tunnel, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(route_log_should_print(c.kind, false), c.quiet);
    EXPECT_TRUE(route_log_should_print(c.kind, true));
  }
}

TEST(RouteLog, VerboseSwitchValues) {
  // Only an absent variable or exactly 0, false or off means off. Case and spaces count, so OFF
  // and a 0 with a leading space switch verbose on, and so does an empty value.
  const struct {
    std::optional<std::string_view> value;
    bool on;
  } cases[] = {
      {std::nullopt, false}, {"0", false},  {"false", false}, {"off", false}, {"", true},
      {"1", true},           {"OFF", true}, {"False", true},  {" 0", true},   {"yes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "<absent>");
    EXPECT_EQ(verbose_routes_value(c.value), c.on);
  }
}

// The variable is read at every decision, so flipping it takes effect at once.
TEST(RouteLog, DecideWritesGatedLinesToStandardError) {
  const auto rules = decision_rules();
  FakeHealth health;
  // With A degraded and no fallback configured, a.example gives a line of kind Tunnel, which the
  // gate hides unless verbose is on. direct.example gives one that is printed either way.
  health.states = {{"A", UpstreamHealth::Degraded}};
  const auto config = client_config(false);
  // Captures standard error around a single decide call, so each result holds the output of that
  // call alone, line end included.
  auto run = [&](const char* host) {
    ::testing::internal::CaptureStderr();
    decide(rules, RouteQuery{Domain{host}, 80, std::nullopt, nullptr, false}, config, health);
    return ::testing::internal::GetCapturedStderr();
  };

  // Clears any value inherited from the environment of the test run, which would otherwise decide
  // the first two checks.
  unsetenv("VRAX_VERBOSE_ROUTES");
  EXPECT_EQ(run("a.example"), "");
  EXPECT_EQ(run("direct.example"), "route direct.example:80 -> direct\n");
  // Set but empty counts as on. The last argument makes setenv replace an existing value, which
  // the later call with off relies on.
  setenv("VRAX_VERBOSE_ROUTES", "", 1);
  EXPECT_EQ(run("a.example"), "route a.example:80 -> tunnel(A) [DEGRADED, no fallback configured]\n");
  setenv("VRAX_VERBOSE_ROUTES", "off", 1);
  EXPECT_EQ(run("a.example"), "");
  // The environment belongs to the whole process, so the variable is removed again for tests that
  // run afterwards.
  unsetenv("VRAX_VERBOSE_ROUTES");
}

}  // namespace
}  // namespace vrax::routing
