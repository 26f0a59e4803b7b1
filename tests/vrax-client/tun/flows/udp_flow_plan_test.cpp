/*
 * Checks, without sockets or an event loop, which path a UDP flow is given and which log lines and
 * refusals go with it. A case is a flow, a set of configuration switches and a router decision;
 * plan_flow passes them through the planning functions, and the result is compared with an
 * expected plan built by the small helpers. Both plans are first rendered to text by describe, so
 * what describe leaves out is not compared. Discovery traffic and a failed native side channel
 * have their own planning functions and their own tests.
 */
#include "bin/vrax-client/tun/flows/udp_flow_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/vrax-client/tun/flows/udp_drop_log.hpp"
#include "vrax-routing/game/game_lists.hpp"

namespace udp_flow_plan_test {
namespace {

using namespace vrax;
using namespace vrax::client::tun;
using game::GameDecision;
using game::GameReason;
using routing::RouteDecision;

// ---- inputs ----

enum Knob : unsigned {
  // Each knob is its own bit, so a case combines them with |. MarathonExe | RealtimeOn, for
  // example, is 32 + 2 = 34, and settings tests each bit separately. A new knob needs the next
  // free power of two.
  NativeOn = 1,      // native_udp_enabled
  RealtimeOn = 2,    // native_udp_game_realtime_enabled
  OverTunnel = 4,    // game_realtime_udp_over_tunnel
  BlockQuic = 8,     // block_udp_443_quic
  GameExe = 16,      // tanquil_process_names = {"game.exe"}
  MarathonExe = 32,  // tanquil_process_names = {"Marathon.exe"}
};

// Builds the settings through the same from_config functions that take a client configuration, so
// the cases also cover how the switches are read from it. A knob that is not given sets its switch
// to false rather than leaving the configuration's own default.
UdpFlowSettings settings(unsigned knobs) {
  config::ClientConfig config;
  config.native_udp_enabled = (knobs & NativeOn) != 0;
  config.native_udp_game_realtime_enabled = (knobs & RealtimeOn) != 0;
  config.game_realtime_udp_over_tunnel = (knobs & OverTunnel) != 0;
  config.block_udp_443_quic = (knobs & BlockQuic) != 0;
  // The cases also use other spellings of these names. "Game.exe" with GameExe is expected to go
  // to direct egress while the same flow without a process is dropped, so the match has to ignore
  // case.
  if (knobs & GameExe) config.tanquil_process_names.push_back("game.exe");
  if (knobs & MarathonExe) config.tanquil_process_names.push_back("Marathon.exe");
  // Differs from the "up" that the tunnel decision names, so an expected plan shows whether the
  // flow took the router's upstream or fell back to the default one.
  config.effective_default_upstream = "default";
  return UdpFlowSettings::from_config(config, game::GameSettings::from_config(config));
}

const Bytes quic_initial{0xC3, 0x00, 0x00, 0x00, 0x01, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
const Bytes stun_binding{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Bytes dtls_hello{0x16, 0xFE, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
// Used where the payload should not settle the matter: those cases turn on the address, port,
// process, peer-to-peer flag or switches.
const Bytes plain{0x01, 0x02, 0x03};

const TargetAddress public_host = Ipv4{{93, 184, 216, 34}};
const TargetAddress lan_host = Ipv4{{192, 168, 1, 10}};
const TargetAddress valve_relay = Ipv4{{146, 66, 155, 1}};
const TargetAddress marathon_server = Ipv4{{35, 217, 10, 20}};

// Built from the prefix and suffix in the game lists, so the name keeps matching when those lists
// change.
TargetAddress playfab_server() {
  return Domain{std::string(game::playfab_server_prefix()) + "eu1." + std::string(game::playfab_cloud_suffix())};
}
// Takes the first domain of the list. The Discord case expects the text "voice.discord.com:443",
// so a change of the first entry also changes that expectation.
TargetAddress discord_name() { return Domain{"voice." + std::string(game::discord_domains()[0])}; }

// Direct and block carry no upstream name. Where a direct decision still leads to an upstream, the
// name in the plan must therefore come from the settings.
const RouteDecision direct{RouteDecision::Kind::Direct, ""};
const RouteDecision block{RouteDecision::Kind::Block, ""};
const RouteDecision tunnel{RouteDecision::Kind::Tunnel, "up"};

// ---- expected plans ----

FlowPlan ends(std::vector<FlowNote> notes = {}) {
  // Leaves the path at FlowPlan's default and sets only the notes. With no argument it expects a
  // flow that ends without a word, as the block of an ordinary flow does.
  FlowPlan plan;
  plan.notes = std::move(notes);
  return plan;
}
FlowPlan path(FlowPath p, std::vector<FlowNote> notes = {}) {
  FlowPlan plan;
  plan.path = p;
  plan.notes = std::move(notes);
  return plan;
}
// A dedicated association belongs to a realtime flow, a shared one to an ordinary flow. The cases
// expect an idle time of 240 s for game traffic sent over the tunnel by OverTunnel and 180 s for
// the other associations.
FlowPlan association(std::string upstream, bool dedicated, int idle_seconds, std::vector<FlowNote> notes = {}) {
  FlowPlan plan = path(FlowPath::Association, std::move(notes));
  plan.upstream = std::move(upstream);
  plan.dedicated = dedicated;
  plan.idle_timeout = std::chrono::seconds(idle_seconds);
  return plan;
}
// Sets no idle time or sharing, since describe prints those for associations only.
FlowPlan native(std::string upstream, std::vector<FlowNote> notes = {}) {
  FlowPlan plan = path(FlowPath::Native, std::move(notes));
  plan.upstream = std::move(upstream);
  return plan;
}
// The decision defaults to Drop for refused flows. The Marathon case that is allowed through
// passes NativeUdp explicitly.
FlowNote policy(GameReason reason, GameDecision decision = GameDecision::Drop) {
  return GamePolicyLine{{decision, reason}};
}
FlowNote refusal(std::string_view text) { return CountedRefusal{std::string(text)}; }
// Expected beside each dedicated association in the table; shared associations and native paths
// carry no such line.
FlowNote realtime_line(const char* target) {
  return PlainLine{std::string("tun-udp: realtime target ") + target +
                   " is using VRAX UDP_ASSOCIATE (reliable tunnel)"};
}

// describe renders a plan for the failure messages.
std::string describe(const FlowPlan& plan) {
  // Indexed by the numeric value of FlowPath, so the names must stay in the order of its
  // enumerators. A new path needs an entry here, or the lookup reads past the array.
  static const char* const paths[] = {"End", "Swallow", "Direct", "Association", "Native"};
  std::string out = paths[static_cast<int>(plan.path)];
  if (!plan.upstream.empty()) out += " upstream=" + plan.upstream;
  // Sharing and idle time appear for associations only, so a difference in those fields on another
  // path does not fail a comparison.
  if (plan.path == FlowPath::Association)
    out += (plan.dedicated ? " dedicated" : " shared") + (" idle=" + std::to_string(plan.idle_timeout.count()) + "s");
  // Notes are rendered in their stored order, so the order is part of what the tests compare. A
  // note holds one alternative, so one of the four checks adds its text. A new kind of note needs
  // its own check here, or it would be invisible to the tests.
  for (const auto& note : plan.notes) {
    if (const auto* line = std::get_if<PlainLine>(&note)) out += "\n  line: " + line->text;
    if (const auto* limited = std::get_if<RateLimitedLine>(&note))
      out += "\n  limited " + std::string(limited->reason) + ": " + limited->text;
    if (const auto* p = std::get_if<GamePolicyLine>(&note))
      out += "\n  policy: " + std::string(game::to_text(p->policy.decision)) + " " +
             std::string(game::to_text(p->policy.reason));
    if (const auto* r = std::get_if<CountedRefusal>(&note)) out += "\n  refusal: " + r->reason;
  }
  return out;
}

struct Flow {
  TargetAddress target;
  std::uint16_t port;
  // A reference, so the payload must outlive the flow. The cases pass the constants above, which
  // live as long as the program.
  const Bytes& payload;
  std::optional<std::string> process;
  bool game_p2p;
};

// plan_flow runs the decisions in the flow task's order.
FlowPlan plan_flow(const Flow& flow, const UdpFlowSettings& s, const RouteDecision& decision) {
  // Each step may settle the flow and return early. Swallowed QUIC to port 443 never has its facts
  // worked out.
  if (auto dropped = plan_generic_udp443(flow.target, flow.port, flow.payload, s)) return *dropped;
  const auto facts = flow_facts(flow.target, flow.port, flow.payload, flow.process, flow.game_p2p, s);
  // A refusal here comes before the router's decision is looked at. The Marathon case with both
  // realtime switches off passes block, yet expects the NativeUdpDisabled policy and not
  // RouteBlock.
  if (auto refused = plan_before_route(facts, s)) return *refused;
  return plan_after_route(facts, s, decision);
}

// The title serves only to name the case in a failure message. The decision is given by hand, so
// no rule set is involved.
struct PlanCase {
  const char* title;
  Flow flow;
  unsigned knobs;
  RouteDecision decision;
  FlowPlan expected;
};

const auto none = std::nullopt;

TEST(UdpFlowPlan, DecidesEachFlowsPath) {
  const std::string dropped_direct =
      "tun-udp: direct UDP requested for target 93.184.216.34:9999; dropped because direct UDP egress is not "
      "implemented";
  // Neighbouring cases often differ in one input, which shows what that input decides. The STUN
  // flow to port 3478 with a tunnel decision gets a dedicated association on "up" with no knobs,
  // and the native path on "up" with NativeOn. The plain flow to port 9999 stays on a shared
  // association even with NativeOn. When adding a case, give it just the knobs it needs, so that
  // it pins one rule.
  const PlanCase cases[] = {
      // UDP/443 in stable mode.
      {"QUIC to 443 is swallowed",
       {public_host, 443, quic_initial, none, false},
       BlockQuic,
       tunnel,
       path(FlowPath::Swallow, {RateLimitedLine{drop_reason::generic_udp443, std::string(generic_udp443_drop_line)}})},
      {"STUN to 443 is realtime media, not QUIC",
       {public_host, 443, stun_binding, none, false},
       BlockQuic,
       tunnel,
       association("up", true, 180, {realtime_line("93.184.216.34:443")})},
      {"DTLS to 443 is realtime media, not QUIC",
       {public_host, 443, dtls_hello, none, false},
       BlockQuic,
       tunnel,
       association("up", true, 180, {realtime_line("93.184.216.34:443")})},
      {"QUIC to a Discord name is never swallowed",
       {discord_name(), 443, quic_initial, none, false},
       BlockQuic,
       tunnel,
       association("up", true, 180, {realtime_line("voice.discord.com:443")})},
      {"QUIC to 443 without the switch goes its way",
       {public_host, 443, quic_initial, none, false},
       0,
       tunnel,
       association("up", false, 180)},

      // Marathon profile without a realtime path: refused before the router.
      {"Marathon profile with both realtime switches off",
       {public_host, 7000, plain, "marathon.exe", false},
       MarathonExe | NativeOn,
       block,
       ends({policy(GameReason::NativeUdpDisabled), refusal("native UDP is unavailable")})},

      // Block.
      {"block of a Marathon profile flow",
       {marathon_server, 50002, plain, none, false},
       MarathonExe | RealtimeOn,
       block,
       ends({policy(GameReason::RouteBlock)})},
      {"block of an ordinary flow", {public_host, 9999, plain, none, false}, 0, block, ends()},

      // Direct, carried by the default upstream instead.
      {"Discord voice, native UDP on: native through the default upstream",
       {public_host, 50007, plain, "Discord.exe", false},
       NativeOn,
       direct,
       native("default")},
      {"Discord voice, native UDP off: no direct UDP for it",
       {public_host, 9999, plain, "Discord.exe", false},
       0,
       direct,
       ends({RateLimitedLine{drop_reason::direct_udp, dropped_direct}})},
      {"Marathon server, realtime on: native through the default upstream",
       {marathon_server, 50002, plain, none, false},
       MarathonExe | RealtimeOn | NativeOn,
       direct,
       native("default", {policy(GameReason::MarathonProfileNativeUdp, GameDecision::NativeUdp)})},
      {"game P2P, realtime on, native off: refused on the default upstream",
       {public_host, 9999, plain, none, true},
       RealtimeOn,
       direct,
       ends({policy(GameReason::NativeUdpDisabled), refusal("native UDP is unavailable")})},
      {"realtime over the tunnel: the default upstream's association",
       {public_host, 9999, plain, "game.exe", false},
       GameExe | OverTunnel | NativeOn,
       direct,
       association("default", true, 240, {realtime_line("93.184.216.34:9999")})},

      // Direct egress.
      {"private target", {lan_host, 9999, plain, none, false}, 0, direct, path(FlowPath::Direct)},
      {"Steam target", {valve_relay, 27015, plain, none, false}, 0, direct, path(FlowPath::Direct)},
      {"public game port", {public_host, 7777, plain, none, false}, 0, direct, path(FlowPath::Direct)},
      {"game process to a public target",
       {public_host, 9999, plain, "Game.exe", false},
       GameExe,
       direct,
       path(FlowPath::Direct)},
      {"PlayFab server", {playfab_server(), 30100, plain, none, false}, 0, direct, path(FlowPath::Direct)},
      {"ordinary application: dropped",
       {public_host, 9999, plain, none, false},
       0,
       direct,
       ends({RateLimitedLine{drop_reason::direct_udp, dropped_direct}})},

      // Proxy.
      {"Steam of an ordinary process, no game names: direct egress",
       {valve_relay, 27015, plain, "browser.exe", false},
       0,
       tunnel,
       path(FlowPath::Direct)},
      {"Steam with a game name configured stays on the upstream",
       {valve_relay, 27015, plain, "browser.exe", false},
       GameExe | RealtimeOn | NativeOn,
       tunnel,
       native("up")},
      {"Steam of a game process stays on the upstream",
       {valve_relay, 27015, plain, "game.exe", false},
       GameExe | RealtimeOn | NativeOn,
       tunnel,
       native("up")},
      {"Tanquil opt-in while realtime game UDP is off",
       {public_host, 9999, plain, "game.exe", false},
       GameExe,
       tunnel,
       ends({refusal("native UDP is disabled for Tanquil")})},
      {"private target is never tunnelled",
       {lan_host, 9999, plain, none, false},
       0,
       tunnel,
       ends({RateLimitedLine{drop_reason::never_tunnel,
                             "tun-udp: direct UDP requested for private/local target 192.168.1.10:9999; dropped "
                             "because direct UDP egress is not implemented"}})},
      {"realtime flow: a dedicated association",
       {public_host, 3478, stun_binding, none, false},
       0,
       tunnel,
       association("up", true, 180, {realtime_line("93.184.216.34:3478")})},
      {"realtime flow with native UDP on: the side channel",
       {public_host, 3478, stun_binding, none, false},
       NativeOn,
       tunnel,
       native("up")},
      {"ordinary flow: a shared association",
       {public_host, 9999, plain, none, false},
       NativeOn,
       tunnel,
       association("up", false, 180)},
      {"Tanquil opt-in without native UDP",
       {public_host, 9999, plain, "game.exe", false},
       GameExe | RealtimeOn,
       tunnel,
       ends({policy(GameReason::NativeUdpDisabled), refusal("native UDP is unavailable")})},
      {"Marathon server without native UDP",
       {marathon_server, 50002, plain, none, false},
       MarathonExe | RealtimeOn,
       tunnel,
       ends({policy(GameReason::NativeUdpDisabled), refusal("native UDP is unavailable")})},
      {"Marathon server over the tunnel",
       {marathon_server, 50002, plain, none, false},
       MarathonExe | RealtimeOn | OverTunnel | NativeOn,
       tunnel,
       association("up", true, 240, {realtime_line("35.217.10.20:50002")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Comparing text rather than plans makes a failure show both in readable form. Settings are
    // built anew for each case, so no switch carries over to the next.
    EXPECT_EQ(describe(plan_flow(c.flow, settings(c.knobs), c.decision)), describe(c.expected));
  }
}

// The predicates make these branches unreachable today (every Tanquil opt-in
// flow qualifies for direct egress or the default upstream, and a Marathon
// server is always opt-in); flags set by hand show they still refuse.
TEST(UdpFlowPlan, RefusesGameFlowsWithoutAPath) {
  // Native UDP stays off here, so neither flow below can be saved by the native path.
  const auto s = settings(MarathonExe | RealtimeOn);
  auto opt_in = flow_facts(public_host, 9999, plain, none, false, s);
  // Set after flow_facts has run, because these facts would not come out of it by themselves: the
  // flow has no process name and is no Marathon server.
  opt_in.flags.tanquil_opt_in = true;
  EXPECT_EQ(describe(plan_after_route(opt_in, s, direct)),
            describe(ends({policy(GameReason::DirectEgressUnavailable), refusal("direct egress unavailable")})));

  auto server = flow_facts(marathon_server, 50002, plain, none, false, s);
  // Clearing the opt-in and the profile leaves the server's address as the only sign of Marathon.
  // With both left in place, the same flow is expected in the table above to be refused as
  // NativeUdpDisabled, before this last check is reached.
  server.flags.tanquil_opt_in = false;
  server.flags.marathon_profile.reset();
  EXPECT_EQ(describe(plan_after_route(server, s, tunnel)),
            describe(ends({policy(GameReason::LegacyForbidden),
                           refusal("Marathon realtime UDP must not use legacy UDP_ASSOCIATE")})));
}

TEST(UdpFlowPlan, DropsDiscoveryAndBroadcast) {
  const struct {
    Ipv4 destination;
    std::uint16_t port;
    bool dropped;
  } cases[] = {
      {{{239, 255, 255, 250}}, 1900, true}, {{{224, 0, 0, 251}}, 9999, true}, {{{255, 255, 255, 255}}, 67, true},
      {{{10, 7, 0, 255}}, 9999, true},      {{{8, 8, 8, 8}}, 5353, true},     {{{8, 8, 8, 8}}, 27036, true},
      {{{8, 8, 8, 8}}, 137, true},          {{{8, 8, 8, 8}}, 53, false},      {{{240, 0, 0, 1}}, 9999, false},
  };
  for (const auto& c : cases) {
    const vrax::tun::FlowKey key{Ipv4{{10, 7, 0, 2}}, 40000, c.destination, c.port};
    const auto plan = plan_discovery(key);
    SCOPED_TRACE(routing::render_target(c.destination, c.port));
    // Stops the test on a mismatch, so the plan is read below only when there is one.
    ASSERT_EQ(plan.has_value(), c.dropped);
    if (!plan) continue;
    EXPECT_EQ(describe(*plan), describe(ends({PlainLine{"tun-udp: drop local discovery/broadcast packet to " +
                                                        routing::render_target(c.destination, c.port)}})));
  }
}

// The cause "no socket" must appear twice, in the plain line with the target and in the counted
// refusal. The policy line stands between them and carries only the reason.
TEST(UdpFlowPlan, NativeFailureIsACountedRefusal) {
  const auto facts = flow_facts(public_host, 3478, stun_binding, none, false, settings(NativeOn));
  EXPECT_EQ(describe(native_unavailable_plan(facts, "no socket")),
            describe(ends({PlainLine{"tun-udp: native UDP side-channel failed for 93.184.216.34:3478: no socket"},
                           policy(GameReason::NativeUdpUnavailable),
                           refusal("native UDP side-channel unavailable: no socket")})));
}

}  // namespace
}  // namespace udp_flow_plan_test
