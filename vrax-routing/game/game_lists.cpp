#include "vrax-routing/game/game_lists.hpp"

#include <algorithm>
#include <array>

#include "vrax/deployment.hpp"

namespace vrax::game {

namespace {

// Plain arrays: a std::array with a wrong count would pad with zero entries.
constexpr Ipv4Network valve_relays[] = {
    {{{155, 133, 0, 0}}, 16},  {{{162, 254, 192, 0}}, 21}, {{{185, 25, 180, 0}}, 22}, {{{103, 10, 124, 0}}, 23},
    {{{146, 66, 152, 0}}, 21}, {{{45, 121, 184, 0}}, 22},  {{{205, 196, 6, 0}}, 24},
};

constexpr Ipv4Network marathon_servers[] = {
    {{{35, 217, 0, 0}}, 16},
    {{{104, 29, 0, 0}}, 16},
};

constexpr PortRange steam[] = {{27000, 27200}};

constexpr PortRange game[] = {
    {3074, 3074}, {4950, 4950}, {4955, 4955},   {6672, 6672},   {6673, 6673},
    {7777, 7784}, {7790, 7790}, {15000, 15050}, {27000, 27200},
};

constexpr PortRange voice[] = {
    {3478, 3481}, {19294, 19344}, {2053, 2053}, {2083, 2083}, {5349, 5349}, {8443, 8443},
};

constexpr std::string_view marathon_names[] = {"marathon-win64-shipping.exe", "marathoneac.exe", "marathon.exe"};

constexpr std::string_view local_suffixes[] = {".local", ".lan", ".home"};

// Domain entries are compared against lower-cased names without trailing
// dots, so an entry written otherwise could never match.
constexpr bool is_domain_entry(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}
template <std::size_t N>
constexpr bool all_domain_entries(const std::array<std::string_view, N>& list) {
  return std::all_of(list.begin(), list.end(), is_domain_entry);
}

namespace dep = vrax::deployment;
static_assert(dep::steam_domains.size() == 6, "six Steam/Valve domains");
static_assert(dep::discord_domains.size() == 16, "sixteen Discord domains");
static_assert(dep::epic_domains.size() == 2, "two Epic Games domains");
static_assert(all_domain_entries(dep::steam_domains) && all_domain_entries(dep::discord_domains) &&
                  all_domain_entries(dep::epic_domains) && is_domain_entry(dep::playfab_cloud_suffix),
              "game domains are lower case without leading or trailing dots");
static_assert(dep::playfab_qos_prefix.size() == 11 && dep::playfab_qos_prefix.back() == '.',
              "the QoS-beacon prefix is 11 characters ending with a dot");
static_assert(dep::playfab_server_prefix.size() == 8, "the game-server prefix is 8 characters");

}  // namespace

bool Ipv4Network::contains(const Ipv4& address) const {
  const auto value = [](const Ipv4& a) {
    return (std::uint32_t{a.octets[0]} << 24) | (std::uint32_t{a.octets[1]} << 16) | (std::uint32_t{a.octets[2]} << 8) |
           std::uint32_t{a.octets[3]};
  };
  if (prefix_length == 0) return true;
  const std::uint32_t mask = prefix_length >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_length);
  return (value(address) & mask) == (value(base) & mask);
}

bool in_networks(std::span<const Ipv4Network> networks, const Ipv4& address) {
  return std::any_of(networks.begin(), networks.end(), [&](const Ipv4Network& n) { return n.contains(address); });
}

bool in_ports(std::span<const PortRange> ranges, std::uint16_t port) {
  return std::any_of(ranges.begin(), ranges.end(), [&](PortRange r) { return port >= r.first && port <= r.last; });
}

std::span<const Ipv4Network> valve_relay_networks() { return valve_relays; }
std::span<const Ipv4Network> marathon_server_networks() { return marathon_servers; }
std::span<const PortRange> steam_ports() { return steam; }
std::span<const PortRange> game_ports() { return game; }
std::span<const PortRange> voice_ports() { return voice; }
std::span<const std::string_view> marathon_executables() { return marathon_names; }
std::span<const std::string_view> local_name_suffixes() { return local_suffixes; }
std::span<const std::string_view> steam_domains() { return dep::steam_domains; }
std::span<const std::string_view> discord_domains() { return dep::discord_domains; }
std::span<const std::string_view> epic_domains() { return dep::epic_domains; }
std::string_view playfab_cloud_suffix() { return dep::playfab_cloud_suffix; }
std::string_view playfab_qos_prefix() { return dep::playfab_qos_prefix; }
std::string_view playfab_server_prefix() { return dep::playfab_server_prefix; }

}  // namespace vrax::game
