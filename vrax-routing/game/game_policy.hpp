// Game policy decisions, their reasons and the texts they appear with. The
// client's build id lives here because every game policy line carries it.
#pragma once

#include <string>
#include <string_view>

namespace vrax::game {

inline constexpr std::string_view policy_version = "tanquil_reliable_udp_proxy_v22";
inline constexpr std::string_view build_id = "2026-06-02-tanquil-reliable-udp-v35";

enum class GameDecision { NativeUdp, Direct, Drop };

enum class GameReason {
  MarathonQosNativeUdp,
  MarathonProfileNativeUdp,
  ValveRelayNativeUdp,
  MarathonNativeUdpFallback,
  RouteBlock,
  LegacyForbidden,
  DirectEgressUnavailable,
  NativeUdpDisabled,
  NativeUdpUnavailable,
};

// "NATIVE_UDP", "DIRECT", "DROP".
std::string_view to_text(GameDecision decision);
// "marathon_qos_native_udp", "route_block", ...
std::string_view to_text(GameReason reason);

struct GamePolicy {
  GameDecision decision;
  GameReason reason;
  friend bool operator==(const GamePolicy&, const GamePolicy&) = default;
};

// Why game UDP was refused the legacy association, in the refusal line.
inline constexpr std::string_view native_udp_disabled_refusal = "native UDP is disabled for Tanquil";
inline constexpr std::string_view marathon_legacy_udp_refusal =
    "Marathon realtime UDP must not use legacy UDP_ASSOCIATE";

// tanquil_unavailable_line: the refusal line for `target` (rendered
// host:port) with one of the two reasons above.
std::string tanquil_unavailable_line(std::string_view target, std::string_view reason);

}  // namespace vrax::game
