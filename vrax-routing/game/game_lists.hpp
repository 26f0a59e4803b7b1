// The fixed lists game classification works from. Networks, ports and
// process names are compiled in; the service domains and PlayFab names are
// deployment data (cmake/deployment.cmake).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vrax-core/target_address.hpp"

namespace vrax::game {

struct Ipv4Network {
  Ipv4 base;
  std::uint8_t prefix_length = 32;

  bool contains(const Ipv4& address) const;
};

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

bool in_networks(std::span<const Ipv4Network> networks, const Ipv4& address);
bool in_ports(std::span<const PortRange> ranges, std::uint16_t port);

std::span<const Ipv4Network> valve_relay_networks();
std::span<const Ipv4Network> marathon_server_networks();
inline constexpr PortRange marathon_server_ports{50001, 50004};

std::span<const PortRange> steam_ports();
std::span<const PortRange> game_ports();
std::span<const PortRange> voice_ports();

inline constexpr std::uint16_t playfab_qos_port = 3075;
inline constexpr PortRange playfab_server_ports{30000, 31999};

// Lower case, compared against a lower-cased process name.
std::span<const std::string_view> marathon_executables();
// Name suffixes of the local network, never a public target.
std::span<const std::string_view> local_name_suffixes();

std::span<const std::string_view> steam_domains();
std::span<const std::string_view> discord_domains();
std::span<const std::string_view> epic_domains();
std::string_view playfab_cloud_suffix();
std::string_view playfab_qos_prefix();
std::string_view playfab_server_prefix();

}  // namespace vrax::game
