#include "vrax-config/config_validate.hpp"

#include <set>

#include "vrax-core/debug_string.hpp"

namespace vrax::config {

namespace {

using Status = std::expected<void, ConfigError>;

std::unexpected<ConfigError> fail(std::string message) { return std::unexpected(ConfigError{std::move(message)}); }

std::string quoted_id(std::string_view id) { return "`" + std::string(id) + "`"; }

void resolve_mixed_listen(ClientConfig& c, std::vector<std::string>& warnings) {
  if (c.mixed_listen) {
    c.effective_mixed_listen = *c.mixed_listen;
    if (c.socks5_listen || c.http_proxy_listen) {
      warnings.push_back("warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`");
    }
  } else if (c.socks5_listen) {
    c.effective_mixed_listen = *c.socks5_listen;
    warnings.push_back("warn: `socks5_listen` is deprecated; using " + c.socks5_listen->to_string() +
                       " as the unified port. Migrate to `mixed_listen` in the next config update.");
  } else if (c.http_proxy_listen) {
    c.effective_mixed_listen = *c.http_proxy_listen;
    warnings.push_back("warn: `http_proxy_listen` is deprecated; using " + c.http_proxy_listen->to_string() +
                       " as the unified port. Migrate to `mixed_listen` in the next config update.");
  } else {
    c.effective_mixed_listen = SocketAddress{IpAddress{Ipv4{{127, 0, 0, 1}}}, 1080};
  }
}

Status check_duplicate_ids(const ClientConfig& c) {
  std::set<std::string_view> seen;
  for (const auto& u : c.upstreams) {
    if (!seen.insert(u.id).second) return fail("duplicate upstream id " + quoted_id(u.id));
  }
  return {};
}

Status lower_legacy_upstream(ClientConfig& c, std::vector<std::string>& warnings) {
  if (!c.server && !c.sni && !c.uuid) return {};
  warnings.push_back(
      "warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an implicit upstream "
      "`default`.  Migrate to the [[upstreams]] array.");
  if (!c.server) return fail("legacy config: `server` is required when sni/uuid are set");
  if (!c.sni) return fail("legacy config: `sni` is required when server is set");
  if (!c.uuid) return fail("legacy config: `uuid` is required when server is set");
  for (const auto& u : c.upstreams) {
    if (u.id == "default") {
      return fail(
          "config: legacy single-upstream fields are set but `default` is also declared in [[upstreams]] "
          "\u2014 drop the legacy fields");
    }
  }
  UpstreamConfig lowered;
  lowered.id = "default";
  lowered.server = *c.server;
  lowered.sni = *c.sni;
  lowered.uuid = *c.uuid;
  lowered.verify_cert = c.verify_cert.value_or(false);
  lowered.mode = "standard";
// g++ 12 sees a null string in the moved element when the vector grows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
  c.upstreams.insert(c.upstreams.begin(), std::move(lowered));
#pragma GCC diagnostic pop
  return {};
}

Status resolve_default_upstream(ClientConfig& c) {
  if (c.upstreams.empty()) {
    return fail(
        "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
        "`server`/`sni`/`uuid` fields");
  }
  if (c.default_upstream) {
    for (const auto& u : c.upstreams) {
      if (u.id == *c.default_upstream) {
        c.effective_default_upstream = u.id;
        return {};
      }
    }
    return fail("config: default_upstream " + quoted_id(*c.default_upstream) + " is not in [[upstreams]]");
  }
  if (c.upstreams.size() == 1) {
    c.effective_default_upstream = c.upstreams.front().id;
    return {};
  }
  std::vector<std::string> ids;
  for (const auto& u : c.upstreams) ids.push_back(u.id);
  return fail("config: more than one upstream configured but `default_upstream` is not set.  Pick one of: " +
              debug_list(ids));
}

bool is_hex_digit(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

Status check_mode(const UpstreamConfig& u) {
  if (u.mode == "standard") return {};
  if (u.mode != "reality") {
    return fail("upstream " + quoted_id(u.id) + ": unknown mode " + quoted_id(u.mode) +
                "; expected \"standard\" or \"reality\"");
  }
  if (!u.masquerade_domain || u.masquerade_domain->empty()) {
    return fail("upstream " + quoted_id(u.id) + ": mode = \"reality\" requires `masquerade_domain`");
  }
  const std::size_t key_len = u.reality_public_key ? u.reality_public_key->size() : 0;
  if (key_len != 64) {
    return fail("upstream " + quoted_id(u.id) + ": `reality_public_key` must be exactly 64 hex chars (32 bytes), got " +
                std::to_string(key_len) + " chars");
  }
  for (char ch : *u.reality_public_key) {
    if (!is_hex_digit(ch)) return fail("upstream " + quoted_id(u.id) + ": `reality_public_key` is not valid hex");
  }
  return {};
}

Status check_pool_limits(const ClientConfig& c) {
  if (c.pool_max_size == 0) return fail("pool_max_size must be >= 1");
  if (c.pool_min_size > c.pool_max_size) return fail("pool_min_size cannot exceed pool_max_size");
  if (c.pool_max_streams_per_conn < 1 || c.pool_max_streams_per_conn > 256) {
    return fail("pool_max_streams_per_conn must be in 1..=256");
  }
  if (c.pool_idle_timeout_secs == 0) return fail("pool_idle_timeout_secs must be >= 1");
  return {};
}

Status check_fallback(const ClientConfig& c) {
  if (!c.fallback_upstream) return {};
  for (const auto& u : c.upstreams) {
    if (u.id == *c.fallback_upstream) return {};
  }
  return fail("config: fallback_upstream " + quoted_id(*c.fallback_upstream) + " is not in [[upstreams]]");
}

Status check_tun_dns(const ClientConfig& c) {
  if (!c.tun || !c.tun->enabled) return {};
  if (!c.dns) return fail("config: [tun].enabled = true requires [dns] so Windows DNS queries are captured locally");
  const std::string& listen_text = c.dns->listen;
  const auto listen = parse_socket_address(listen_text);
  if (!listen) {
    return fail("config: dns.listen is not a valid socket address: " + std::string(socket_address_parse_reason));
  }
  if (listen->port != 53) {
    return fail("config: [tun].enabled = true requires dns.listen on port 53, got `" + listen_text +
                "`; Windows adapter DNS cannot specify a custom port");
  }
  if (!listen->ip.is_loopback()) {
    return fail("config: [tun].enabled = true requires dns.listen on loopback, got `" + listen_text + "`");
  }
  const auto& servers = c.tun->dns_servers;
  if (servers.empty()) return fail("config: [tun].dns_servers must contain the local DNS listener IP");
  for (const auto& s : servers) {
    if (!s.is_loopback()) return fail("config: [tun].dns_servers must be loopback addresses to avoid DNS leaks");
  }
  for (const auto& s : servers) {
    if (s == listen->ip) return {};
  }
  return fail("config: [tun].dns_servers must include dns.listen IP `" + listen->ip.to_string() + "`");
}

// A standard-mode upstream without any certificate check hands its masked
// identity to whoever answers the handshake, and so does a reality upstream
// that accepts a signal not bound to the key share: a relay can copy the
// genuine server's signal. Existing files and servers rely on both, so they
// stay allowed, but never silently.
void warn_unchecked_servers(const ClientConfig& c, std::vector<std::string>& warnings) {
  for (const auto& u : c.upstreams) {
    if (u.mode == "standard" && !u.verify_cert && !u.trusted_cert_der_path) {
      warnings.push_back("warn: upstream " + quoted_id(u.id) +
                         ": standard mode without certificate verification; the server's identity is not checked");
    }
    if (u.mode == "reality" && !u.reality_require_binding) {
      warnings.push_back("warn: upstream " + quoted_id(u.id) +
                         ": reality signal not bound to the server's key share; an attacker on the path could "
                         "impersonate the server (set reality_require_binding = true when the server supports it)");
    }
  }
}

}  // namespace

std::expected<void, ConfigError> validate_config(ClientConfig& config, std::vector<std::string>& warnings) {
  resolve_mixed_listen(config, warnings);
  if (auto ok = check_duplicate_ids(config); !ok) return ok;
  if (auto ok = lower_legacy_upstream(config, warnings); !ok) return ok;
  if (auto ok = resolve_default_upstream(config); !ok) return ok;
  for (const auto& u : config.upstreams) {
    if (auto ok = check_mode(u); !ok) return ok;
  }
  if (auto ok = check_pool_limits(config); !ok) return ok;
  if (auto ok = check_fallback(config); !ok) return ok;
  if (auto ok = check_tun_dns(config); !ok) return ok;
  warn_unchecked_servers(config, warnings);
  return {};
}

void normalise_game_values(ClientConfig& config) {
  if (config.game_p2p_no_reply_packets == 0) config.game_p2p_no_reply_packets = 1;
  if (config.game_p2p_no_reply_timeout_ms == 0) config.game_p2p_no_reply_timeout_ms = 1;
  if (config.game_p2p_suppress_ttl_secs == 0) config.game_p2p_suppress_ttl_secs = 1;
  config.game_p2p_no_reply_timeout = std::chrono::milliseconds(config.game_p2p_no_reply_timeout_ms);
  config.game_p2p_suppress_ttl = std::chrono::seconds(config.game_p2p_suppress_ttl_secs);
}

std::optional<TunAddress> parse_tun_address(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = parse_ipv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  if (slash == std::string_view::npos) return TunAddress{*address, 32};
  const auto len = text.substr(slash + 1);
  if (len.empty() || len.size() > 2) return std::nullopt;
  unsigned value = 0;
  for (char ch : len) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value > 32) return std::nullopt;
  return TunAddress{*address, static_cast<std::uint8_t>(value)};
}

}  // namespace vrax::config
