// What a UDP flow is, for the game paths: the predicates over its target,
// port and first payload. Targets are IPv4 addresses or names; an IPv6
// target (refused elsewhere) matches no list and is neither private nor
// public.
#pragma once

#include <cstdint>

#include "vrax-core/bytes.hpp"
#include "vrax-core/target_address.hpp"
#include "vrax-routing/game/game_settings.hpp"

namespace vrax::game {

// is_private_target: an unroutable, local, multicast or broadcast IPv4
// address. A name is never private.
bool is_private_target(const TargetAddress& target);
// is_public_target: a name, or an IPv4 address that is not private.
bool is_public_target(const TargetAddress& target);

// is_steam_target: a Valve relay network or Steam/Valve domain on a Steam port.
bool is_steam_target(const TargetAddress& target, std::uint16_t port);
// is_game_service_target: a Steam target, or an Epic Games domain on a game port.
bool is_game_service_target(const TargetAddress& target, std::uint16_t port);
bool is_public_game_port_target(const TargetAddress& target, std::uint16_t port);
// is_playfab_server: a name under the cloud suffix with the QoS-beacon
// prefix on the beacon port, or the game-server prefix on a game-server port.
bool is_playfab_server(const TargetAddress& target, std::uint16_t port);
bool is_discord_domain(const TargetAddress& target);

// is_realtime: voice ports, Discord domains, STUN (and DTLS on 443), and
// game service targets.
bool is_realtime(const TargetAddress& target, std::uint16_t port, ByteSpan payload);
// is_generic_udp443_drop: QUIC blocking is on and this 443 flow is not
// Discord and carries neither STUN nor DTLS.
bool is_generic_udp443_drop(const TargetAddress& target, std::uint16_t port, ByteSpan payload,
                            const GameSettings& settings);

bool in_marathon_server_network(const TargetAddress& target, std::uint16_t port);
// is_marathon_server: Marathon is configured, realtime game UDP is on, and
// the target is one of the game's server networks or a PlayFab server.
bool is_marathon_server(const TargetAddress& target, std::uint16_t port, const GameSettings& settings);

}  // namespace vrax::game
