#include "vrax-routing/game/game_policy.hpp"

namespace vrax::game {

std::string_view to_text(GameDecision decision) {
  switch (decision) {
    case GameDecision::NativeUdp: return "NATIVE_UDP";
    case GameDecision::Direct: return "DIRECT";
    case GameDecision::Drop: return "DROP";
  }
  return "DROP";
}

std::string_view to_text(GameReason reason) {
  switch (reason) {
    case GameReason::MarathonQosNativeUdp: return "marathon_qos_native_udp";
    case GameReason::MarathonProfileNativeUdp: return "marathon_profile_native_udp";
    case GameReason::ValveRelayNativeUdp: return "valve_relay_native_udp";
    case GameReason::MarathonNativeUdpFallback: return "marathon_native_udp_fallback";
    case GameReason::RouteBlock: return "route_block";
    case GameReason::LegacyForbidden: return "legacy_forbidden";
    case GameReason::DirectEgressUnavailable: return "direct_egress_unavailable";
    case GameReason::NativeUdpDisabled: return "native_udp_disabled";
    case GameReason::NativeUdpUnavailable: return "native_udp_unavailable";
  }
  return "native_udp_unavailable";
}

std::string tanquil_unavailable_line(std::string_view target, std::string_view reason) {
  std::string line = "Tanquil UDP unavailable for ";
  line += target;
  line += "; legacy UDP_ASSOCIATE fallback is forbidden to avoid high ping (";
  line += reason;
  line += ")";
  return line;
}

}  // namespace vrax::game
