#include "vrax-routing/game/marathon_profile.hpp"

#include <algorithm>
#include <variant>

#include "vrax-core/fake_ip_range.hpp"
#include "vrax-routing/game/domain_match.hpp"
#include "vrax-routing/game/game_lists.hpp"
#include "vrax-routing/game/game_predicates.hpp"

namespace vrax::game {

namespace {

constexpr std::uint16_t ssdp_port = 1900;
constexpr std::uint16_t mdns_port = 5353;

// Local discovery and synthetic addresses stay off the native path even when
// the game itself sends them.
bool public_for_fallback(const TargetAddress& target) {
  if (const auto* v4 = std::get_if<Ipv4>(&target)) return !is_private_target(target) && !is_fake_ip(*v4);
  if (const auto* domain = std::get_if<Domain>(&target)) {
    const auto name = normalize_domain(domain->name);
    const auto suffixes = local_name_suffixes();
    return std::none_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return name.ends_with(s); });
  }
  return false;
}

}  // namespace

std::optional<GamePolicy> marathon_profile(const GameFlow& flow, const GameSettings& settings) {
  if (!settings.marathon_configured) return std::nullopt;
  if (in_marathon_server_network(flow.target, flow.port))
    return GamePolicy{GameDecision::NativeUdp, GameReason::MarathonProfileNativeUdp};
  if (is_playfab_server(flow.target, flow.port))
    return GamePolicy{GameDecision::NativeUdp, GameReason::MarathonQosNativeUdp};
  if (is_steam_target(flow.target, flow.port))
    return GamePolicy{GameDecision::NativeUdp, GameReason::ValveRelayNativeUdp};
  const bool marathon_process = flow.process_name && is_marathon_executable(*flow.process_name);
  if (marathon_process && flow.port >= 1024 && flow.port != ssdp_port && flow.port != mdns_port &&
      public_for_fallback(flow.target))
    return GamePolicy{GameDecision::NativeUdp, GameReason::MarathonNativeUdpFallback};
  return std::nullopt;
}

}  // namespace vrax::game
