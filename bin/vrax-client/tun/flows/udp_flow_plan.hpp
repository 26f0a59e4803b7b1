// The decisions of a TUN UDP flow, as pure functions of what its first
// datagram, its process and the router say: whether the flow is dropped (and
// with which lines), or which path carries it. The flow task does the I/O in
// between (the fake-IP lookup, the attribution, the route decision) and then
// carries out the plan.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vrax-config/client_config.hpp"
#include "vrax-core/bytes.hpp"
#include "vrax-core/target_address.hpp"
#include "vrax-routing/game/flow_flags.hpp"
#include "vrax-routing/game/game_policy.hpp"
#include "vrax-routing/game/game_settings.hpp"
#include "vrax-routing/lib/route_decision.hpp"
#include "vrax-tun/packet/flow_key.hpp"

namespace vrax::client::tun {

// Texts of the counted refusals beside the two of the game layer.
inline constexpr std::string_view native_udp_unavailable_refusal = "native UDP is unavailable";
inline constexpr std::string_view direct_egress_unavailable_refusal = "direct egress unavailable";
// Why the native side channel cannot carry a flow: this client has none yet.
inline constexpr std::string_view native_side_channel_missing = "not built into this client";

struct UdpFlowSettings {
  game::GameSettings game;
  bool native_udp_enabled = false;
  std::string default_upstream;  // effective_default_upstream

  static UdpFlowSettings from_config(const config::ClientConfig& config, game::GameSettings game);
};

// What a flow is, once its first datagram has a target and a process.
struct UdpFlowFacts {
  TargetAddress target;  // a fake IP already turned into its name
  std::uint16_t port = 0;
  ByteSpan payload;  // the first datagram's
  std::optional<std::string> process;
  bool game_p2p = false;
  game::FlowFlags flags;
};

// flow_facts computes the game flags of the flow once.
UdpFlowFacts flow_facts(TargetAddress target, std::uint16_t port, ByteSpan payload, std::optional<std::string> process,
                        bool game_p2p, const UdpFlowSettings& settings);

// The lines a plan writes before its path starts, in order.
struct PlainLine {
  std::string text;
  friend bool operator==(const PlainLine&, const PlainLine&) = default;
};
struct RateLimitedLine {  // through the drop log, under `reason`
  std::string_view reason;
  std::string text;
  friend bool operator==(const RateLimitedLine&, const RateLimitedLine&) = default;
};
struct GamePolicyLine {  // for the flow's process and target
  game::GamePolicy policy;
  friend bool operator==(const GamePolicyLine&, const GamePolicyLine&) = default;
};
struct CountedRefusal {  // the refusal line for the flow's target, and one more game UDP refusal
  std::string reason;
  friend bool operator==(const CountedRefusal&, const CountedRefusal&) = default;
};
using FlowNote = std::variant<PlainLine, RateLimitedLine, GamePolicyLine, CountedRefusal>;

enum class FlowPath {
  End,          // nothing carries the flow
  Swallow,      // the flow's datagrams are dropped until it falls idle
  Direct,       // direct UDP egress through the physical gateway
  Association,  // a UDP association on a tunnel stream
  Native,       // the native UDP side channel
};

struct FlowPlan {
  FlowPath path = FlowPath::End;
  std::vector<FlowNote> notes;
  std::string upstream;    // Association and Native
  bool dedicated = false;  // Association: a realtime flow's stream of its own
  std::chrono::seconds idle_timeout{180};
  friend bool operator==(const FlowPlan&, const FlowPlan&) = default;
};

// plan_discovery: the end of a discovery or broadcast flow, before anything
// else is looked at.
std::optional<FlowPlan> plan_discovery(const vrax::tun::FlowKey& key);

// plan_generic_udp443: QUIC to port 443 when it is blocked; checked before
// the flow is attributed.
std::optional<FlowPlan> plan_generic_udp443(const TargetAddress& target, std::uint16_t port, ByteSpan payload,
                                            const UdpFlowSettings& settings);

// plan_before_route: the Marathon profile's refusal when neither realtime
// path is switched on; nothing when the router is to be asked.
std::optional<FlowPlan> plan_before_route(const UdpFlowFacts& facts, const UdpFlowSettings& settings);

// plan_after_route: the flow's path for the router's decision.
FlowPlan plan_after_route(const UdpFlowFacts& facts, const UdpFlowSettings& settings,
                          const routing::RouteDecision& decision);

// native_unavailable_plan: how a flow planned for the native side channel
// ends when the channel fails with `error`.
FlowPlan native_unavailable_plan(const UdpFlowFacts& facts, std::string_view error);

// is_game_flow: the flow is game traffic (its failure lines say so).
bool is_game_flow(const UdpFlowFacts& facts);

}  // namespace vrax::client::tun
