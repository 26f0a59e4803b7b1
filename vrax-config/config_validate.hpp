// config_validate turns the loaded file into the effective configuration:
// the one mixed listen address, the legacy single-upstream keys lowered into
// an upstream "default", the default upstream, then every cross-key check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrax-config/client_config.hpp"

namespace vrax::config {

// ConfigError: a failed check; `message` is shown as written, in quotes.
struct ConfigError {
  std::string message;
};

// validate_config runs the checks in their fixed order and stops at the first
// failure. Warning lines ("warn: …") are appended to `warnings` as they arise,
// so those of earlier steps survive a later failure; the caller prints them.
std::expected<void, ConfigError> validate_config(ClientConfig& config, std::vector<std::string>& warnings);

// normalise_game_values reads a 0 in the three game values as 1 and fills the
// duration fields from them.
void normalise_game_values(ClientConfig& config);

// TunAddress: `tun.address` parsed: an IPv4 address with an optional prefix.
struct TunAddress {
  Ipv4 address;
  std::uint8_t prefix_len = 32;
};

// parse_tun_address accepts "a.b.c.d" or "a.b.c.d/len" with len 0..32.
std::optional<TunAddress> parse_tun_address(std::string_view text);

}  // namespace vrax::config
