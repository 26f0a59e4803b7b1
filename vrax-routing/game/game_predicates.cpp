#include "vrax-routing/game/game_predicates.hpp"

#include <variant>

#include "vrax-routing/game/domain_match.hpp"
#include "vrax-routing/game/game_lists.hpp"
#include "vrax-routing/game/payload_signature.hpp"

namespace vrax::game {

namespace {

constexpr Ipv4Network private_networks[] = {
    {{{0, 0, 0, 0}}, 32},     {{{10, 0, 0, 0}}, 8},    {{{127, 0, 0, 0}}, 8},
    {{{100, 64, 0, 0}}, 10},  {{{172, 16, 0, 0}}, 12}, {{{192, 168, 0, 0}}, 16},
    {{{169, 254, 0, 0}}, 16}, {{{224, 0, 0, 0}}, 4},   {{{255, 255, 255, 255}}, 32},
};

bool domain_matches(const TargetAddress& target, std::span<const std::string_view> entries) {
  const auto* domain = std::get_if<Domain>(&target);
  return domain && domain_in_list(normalize_domain(domain->name), entries);
}

bool ipv4_in(const TargetAddress& target, std::span<const Ipv4Network> networks) {
  const auto* v4 = std::get_if<Ipv4>(&target);
  return v4 && in_networks(networks, *v4);
}

bool in_range(PortRange range, std::uint16_t port) { return port >= range.first && port <= range.last; }

bool valve_target(const TargetAddress& target) {
  return ipv4_in(target, valve_relay_networks()) || domain_matches(target, steam_domains());
}

}  // namespace

bool is_private_target(const TargetAddress& target) { return ipv4_in(target, private_networks); }

bool is_public_target(const TargetAddress& target) {
  if (std::holds_alternative<Domain>(target)) return true;
  return std::holds_alternative<Ipv4>(target) && !is_private_target(target);
}

bool is_steam_target(const TargetAddress& target, std::uint16_t port) {
  return in_ports(steam_ports(), port) && valve_target(target);
}

bool is_game_service_target(const TargetAddress& target, std::uint16_t port) {
  return is_steam_target(target, port) || (in_ports(game_ports(), port) && domain_matches(target, epic_domains()));
}

bool is_public_game_port_target(const TargetAddress& target, std::uint16_t port) {
  return in_ports(game_ports(), port) && is_public_target(target);
}

bool is_playfab_server(const TargetAddress& target, std::uint16_t port) {
  const auto* domain = std::get_if<Domain>(&target);
  if (!domain) return false;
  const auto name = normalize_domain(domain->name);
  const auto suffix = playfab_cloud_suffix();
  // Strictly below the suffix: the prefix belongs to a name of its own.
  if (name.size() <= suffix.size() + 1 || !name.ends_with(suffix) || name[name.size() - suffix.size() - 1] != '.')
    return false;
  if (port == playfab_qos_port && name.starts_with(playfab_qos_prefix())) return true;
  return in_range(playfab_server_ports, port) && name.starts_with(playfab_server_prefix());
}

bool is_discord_domain(const TargetAddress& target) { return domain_matches(target, discord_domains()); }

bool is_realtime(const TargetAddress& target, std::uint16_t port, ByteSpan payload) {
  if (in_ports(voice_ports(), port) || is_discord_domain(target)) return true;
  if (is_stun_message(payload)) return true;
  if (port == 443 && is_dtls_record(payload)) return true;
  return is_game_service_target(target, port);
}

bool is_generic_udp443_drop(const TargetAddress& target, std::uint16_t port, ByteSpan payload,
                            const GameSettings& settings) {
  return settings.block_udp_443_quic && port == 443 && !is_discord_domain(target) && !is_stun_message(payload) &&
         !is_dtls_record(payload);
}

bool in_marathon_server_network(const TargetAddress& target, std::uint16_t port) {
  return in_range(marathon_server_ports, port) && ipv4_in(target, marathon_server_networks());
}

bool is_marathon_server(const TargetAddress& target, std::uint16_t port, const GameSettings& settings) {
  if (!settings.marathon_configured || !settings.realtime_enabled) return false;
  return in_marathon_server_network(target, port) || is_playfab_server(target, port);
}

}  // namespace vrax::game
