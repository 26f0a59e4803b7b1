/*
 * Turns what is known of a flow into a FlowPlan without doing any I/O, in stages that match how
 * much is known. Discovery needs the key alone and the UDP/443 check needs target and payload;
 * flow_facts then fixes the flags that the checks before and after the route decision read. An
 * empty optional means that the caller goes on to the next stage. After the route decision a flow
 * is ended, sent direct, or handed to plan_through_upstream, which chooses between the native
 * path, an association and a refusal.
 */
#include "bin/vrax-client/tun/flows/udp_flow_plan.hpp"

#include <utility>

#include "bin/vrax-client/tun/direct_udp/direct_udp_targets.hpp"
#include "bin/vrax-client/tun/flows/udp_association.hpp"
#include "bin/vrax-client/tun/flows/udp_drop_log.hpp"
#include "vrax-routing/game/game_predicates.hpp"
#include "vrax-tun/packet/dispatch.hpp"

namespace vrax::client::tun {

namespace {

using game::GameDecision;
using game::GamePolicy;
using game::GameReason;

// A default FlowPlan has the path End, so setting only the notes gives a plan that carries
// nothing. An empty list ends the flow without a line.
FlowPlan ending(std::vector<FlowNote> notes) {
  FlowPlan plan;
  plan.notes = std::move(notes);
  return plan;
}

// refused: the game policy line and the counted refusal.
FlowPlan refused(GameReason reason, std::string_view refusal) {
  return ending({GamePolicyLine{{GameDecision::Drop, reason}}, CountedRefusal{std::string(refusal)}});
}

std::string rendered(const UdpFlowFacts& facts) { return routing::render_target(facts.target, facts.port); }

FlowPlan direct_egress() {
  FlowPlan plan;
  plan.path = FlowPath::Direct;
  return plan;
}

// The allowed targets are asked first, so an opted-in flow is refused only when its target is not
// among them. That refusal is counted; the last case writes a rate-limited line and counts
// nothing.
FlowPlan plan_direct_decision(const UdpFlowFacts& facts) {
  if (allows_direct_udp(facts.target, facts.port, facts.flags.game_process)) return direct_egress();
  if (facts.flags.tanquil_opt_in)
    return refused(GameReason::DirectEgressUnavailable, direct_egress_unavailable_refusal);
  const std::string_view kind = game::is_private_target(facts.target) ? "private/local target" : "target";
  return ending({RateLimitedLine{drop_reason::direct_udp,
                                 "tun-udp: direct UDP requested for " + std::string(kind) + " " + rendered(facts) +
                                     "; dropped because direct UDP egress is not implemented"}});
}

// plan_through_upstream: a flow proxied through `upstream`, from the
// realtime question on (what every proxied flow is asked).
FlowPlan plan_through_upstream(const UdpFlowFacts& facts, const UdpFlowSettings& settings, std::string upstream) {
  const auto& f = facts.flags;
  // One sign is enough, but tanquil_opt_in counts only together with realtime_enabled. The result
  // selects the native path below or, failing that, a dedicated stream.
  const bool realtime = game::is_realtime(facts.target, facts.port, facts.payload) || f.discord_process ||
                        f.marathon_profile || (f.tanquil_opt_in && settings.game.realtime_enabled) ||
                        f.realtime_over_tunnel;
  // realtime_over_tunnel makes a flow realtime and also keeps it off the native path, so such a
  // flow reaches the association even with native_udp_enabled set.
  if (realtime && settings.native_udp_enabled && !f.realtime_over_tunnel) {
    FlowPlan plan;
    plan.path = FlowPath::Native;
    if (f.marathon_profile) plan.notes.push_back(GamePolicyLine{*f.marathon_profile});
    plan.upstream = std::move(upstream);
    return plan;
  }
  if (!f.tanquil_opt_in || f.realtime_over_tunnel) {
    FlowPlan plan;
    if (realtime) {
      plan.notes.push_back(
          PlainLine{"tun-udp: realtime target " + rendered(facts) + " is using VRAX UDP_ASSOCIATE (reliable tunnel)"});
    }
    // The path is still End here, so returning early ends the flow. A realtime line noted above
    // stays in the plan and is written before these two.
    if (game::is_marathon_server(facts.target, facts.port, settings.game) && !f.realtime_over_tunnel) {
      plan.notes.push_back(GamePolicyLine{{GameDecision::Drop, GameReason::LegacyForbidden}});
      plan.notes.push_back(CountedRefusal{std::string(game::marathon_legacy_udp_refusal)});
      return plan;
    }
    plan.path = FlowPath::Association;
    plan.upstream = std::move(upstream);
    plan.dedicated = realtime;
    // A realtime_over_tunnel flow may stay silent for 240 seconds, other associations for 180.
    plan.idle_timeout = f.realtime_over_tunnel ? udp_realtime_over_tunnel_idle_timeout : udp_flow_idle_timeout;
    return plan;
  }
  // Left for opted-in flows without realtime_over_tunnel that did not get the native path. With
  // realtime_enabled on and native_udp_enabled off, for example, the flow is realtime but fails
  // both conditions above, and is refused rather than put on a tunnel stream.
  return refused(GameReason::NativeUdpDisabled, native_udp_unavailable_refusal);
}

}  // namespace

UdpFlowSettings UdpFlowSettings::from_config(const config::ClientConfig& config, game::GameSettings game) {
  return {std::move(game), config.native_udp_enabled, config.effective_default_upstream};
}

UdpFlowFacts flow_facts(TargetAddress target, std::uint16_t port, ByteSpan payload, std::optional<std::string> process,
                        bool game_p2p, const UdpFlowSettings& settings) {
  UdpFlowFacts facts{std::move(target), port, payload, std::move(process), game_p2p, {}};
  // The flags are computed from facts.target and facts.process, because the parameters were moved
  // from on the line above.
  facts.flags = game::flow_flags(game::GameFlow{facts.target, port, facts.process}, settings.game, game_p2p);
  return facts;
}

std::optional<FlowPlan> plan_discovery(const vrax::tun::FlowKey& key) {
  if (!vrax::tun::is_local_discovery(key)) return std::nullopt;
  return ending({PlainLine{"tun-udp: drop local discovery/broadcast packet to " +
                           routing::render_target(key.dst, key.dst_port)}});
}

std::optional<FlowPlan> plan_generic_udp443(const TargetAddress& target, std::uint16_t port, ByteSpan payload,
                                            const UdpFlowSettings& settings) {
  if (!game::is_generic_udp443_drop(target, port, payload, settings.game)) return std::nullopt;
  FlowPlan plan;
  plan.path = FlowPath::Swallow;
  plan.notes.push_back(RateLimitedLine{drop_reason::generic_udp443, std::string(generic_udp443_drop_line)});
  return plan;
}

std::optional<FlowPlan> plan_before_route(const UdpFlowFacts& facts, const UdpFlowSettings& settings) {
  // Either realtime switch is enough to let the router be asked; a flow without the profile passes
  // whatever the switches say.
  if (!facts.flags.marathon_profile || settings.game.realtime_enabled || settings.game.realtime_over_tunnel)
    return std::nullopt;
  return refused(GameReason::NativeUdpDisabled, native_udp_unavailable_refusal);
}

FlowPlan plan_after_route(const UdpFlowFacts& facts, const UdpFlowSettings& settings,
                          const routing::RouteDecision& decision) {
  const auto& f = facts.flags;
  switch (decision.kind) {
    case routing::RouteDecision::Kind::Block:
      if (f.marathon_profile) return ending({GamePolicyLine{{GameDecision::Drop, GameReason::RouteBlock}}});
      return ending({});
    case routing::RouteDecision::Kind::Direct: {
      // These flows override a direct decision and use the default upstream. A discord_process
      // flow with native_udp_enabled, for example, counts as realtime in plan_through_upstream and
      // gets the native path, unless realtime_over_tunnel is set too.
      const bool through_default = f.realtime_over_tunnel ||
                                   ((f.marathon_profile || facts.game_p2p) && settings.game.realtime_enabled) ||
                                   (f.discord_process && settings.native_udp_enabled);
      if (through_default) return plan_through_upstream(facts, settings, settings.default_upstream);
      return plan_direct_decision(facts);
    }
    case routing::RouteDecision::Kind::Tunnel: break;
  }
  // Only a decision that named its upstream leaves Steam direct, refuses a
  // game flow without a realtime path, and keeps private targets out.
  if (!f.game_process && settings.game.process_names.empty() && game::is_steam_target(facts.target, facts.port))
    return direct_egress();
  // This comes before the private-target check, so an opted-in flow to a private target gets the
  // counted refusal, not the rate-limited line.
  if (f.tanquil_opt_in && !settings.game.realtime_enabled && !f.realtime_over_tunnel)
    return ending({CountedRefusal{std::string(game::native_udp_disabled_refusal)}});
  if (game::is_private_target(facts.target)) {
    return ending({RateLimitedLine{drop_reason::never_tunnel,
                                   "tun-udp: direct UDP requested for private/local target " + rendered(facts) +
                                       "; dropped because direct UDP egress is not implemented"}});
  }
  return plan_through_upstream(facts, settings, decision.upstream);
}

FlowPlan native_unavailable_plan(const UdpFlowFacts& facts, std::string_view error) {
  // The path is End, so the caller has only the notes to write. The error text appears in both the
  // plain line and the refusal.
  return ending(
      {PlainLine{"tun-udp: native UDP side-channel failed for " + rendered(facts) + ": " + std::string(error)},
       GamePolicyLine{{GameDecision::Drop, GameReason::NativeUdpUnavailable}},
       CountedRefusal{"native UDP side-channel unavailable: " + std::string(error)}});
}

bool is_game_flow(const UdpFlowFacts& facts) {
  // game_p2p or game_process alone does not make this true.
  return facts.flags.tanquil_opt_in || facts.flags.marathon_profile.has_value();
}

}  // namespace vrax::client::tun
