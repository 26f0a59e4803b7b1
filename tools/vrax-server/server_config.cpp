#include "server_config.hpp"

#include <toml++/toml.h>

#include <fstream>
#include <sstream>

#include "vrax-crypto/hex.hpp"

namespace vrax::server {

namespace {

using Result = std::expected<void, std::string>;

std::string where(const toml::node& n) { return " (line " + std::to_string(n.source().begin.line) + ")"; }

template <class T>
std::expected<T, std::string> integer(const toml::node& n, const std::string& key, std::int64_t max,
                                      std::int64_t min = 0) {
  auto v = n.value<std::int64_t>();
  if (!n.is_integer() || !v || *v < min || *v > max)
    return std::unexpected("`" + key + "` must be an integer from " + std::to_string(min) + " to " +
                           std::to_string(max) + where(n));
  return static_cast<T>(*v);
}

std::expected<std::string, std::string> text(const toml::node& n, const std::string& key) {
  if (!n.is_string()) return std::unexpected("`" + key + "` must be a string" + where(n));
  return *n.value<std::string>();
}

std::expected<bool, std::string> boolean(const toml::node& n, const std::string& key) {
  if (!n.is_boolean()) return std::unexpected("`" + key + "` must be true or false" + where(n));
  return *n.value<bool>();
}

Result read_faults(const toml::table& t, Faults& f) {
  const std::pair<const char*, bool*> keys[] = {
      {"refuse", &f.refuse},
      {"silent_after_client_hello", &f.silent_after_client_hello},
      {"close_after_auth", &f.close_after_auth},
      {"silent_after_auth", &f.silent_after_auth},
      {"ping_before_caps", &f.ping_before_caps},
      {"bad_caps_version", &f.bad_caps_version},
      {"reset_every_open", &f.reset_every_open},
      {"pad_records", &f.pad_records},
      {"send_session_ticket", &f.send_session_ticket},
      {"hello_retry", &f.hello_retry},
      {"silent_udp_associate", &f.silent_udp_associate},
  };
  for (auto&& [k, node] : t) {
    const std::string key = "faults." + std::string(k.str());
    bool* target = nullptr;
    for (const auto& [name, field] : keys)
      if (k.str() == name) target = field;
    if (!target) return std::unexpected("unknown key `" + key + "`" + where(node));
    auto v = boolean(node, key);
    if (!v) return std::unexpected(v.error());
    *target = *v;
  }
  return {};
}

Result read_key(const std::string& key, const toml::node& node, ServerConfig& c) {
  auto set_text = [&](std::string& field) -> Result {
    auto v = text(node, key);
    if (!v) return std::unexpected(v.error());
    field = *v;
    return {};
  };
  if (key == "listen") return set_text(c.listen);
  if (key == "certificate") return set_text(c.certificate_path);
  if (key == "private_key") return set_text(c.private_key_path);
  if (key == "mode" || key == "allow_targets") {
    auto v = text(node, key);
    if (!v) return std::unexpected(v.error());
    if (key == "mode" && (*v == "standard" || *v == "reality")) {
      c.mode = *v == "reality" ? ServerMode::Reality : ServerMode::Standard;
      return {};
    }
    if (key == "allow_targets") {
      const std::pair<const char*, TargetPolicy> policies[] = {
          {"public", TargetPolicy::Public}, {"loopback", TargetPolicy::Loopback}, {"any", TargetPolicy::Any}};
      for (const auto& [name, policy] : policies)
        if (*v == name) {
          c.allow_targets = policy;
          return {};
        }
    }
    return std::unexpected("`" + key + "` has an unknown value `" + *v + "`" + where(node));
  }
  if (key == "reality_private_key") {
    auto v = text(node, key);
    if (!v) return std::unexpected(v.error());
    auto raw = crypto::decode_hex(*v);
    if (!raw || raw->size() != 32) return std::unexpected("`reality_private_key` must be 64 hex digits" + where(node));
    c.reality_private_key.emplace();
    std::copy(raw->begin(), raw->end(), c.reality_private_key->begin());
    return {};
  }
  if (key == "users") {
    const auto* list = node.as_array();
    if (!list) return std::unexpected("`users` must be an array of UUIDs" + where(node));
    for (const auto& item : *list) {
      auto v = text(item, "users");
      if (!v) return std::unexpected(v.error());
      auto id = crypto::parse_uuid(*v);
      if (!id) return std::unexpected("`users`: " + std::string(id.error().to_string()) + where(item));
      c.users.push_back(*id);
    }
    return {};
  }
  if (key == "time_window_secs") {
    auto v = integer<std::uint64_t>(node, key, 86400);
    if (!v) return std::unexpected(v.error());
    c.time_window_secs = *v;
    return {};
  }
  if (key == "max_streams") {
    auto v = integer<std::uint32_t>(node, key, 65535);
    if (!v) return std::unexpected(v.error());
    c.max_streams = *v;
    return {};
  }
  if (key == "max_unauthenticated" || key == "max_unauthenticated_per_source") {
    auto v = integer<std::size_t>(node, key, 1'000'000, 1);
    if (!v) return std::unexpected(v.error());
    (key == "max_unauthenticated" ? c.max_unauthenticated : c.max_unauthenticated_per_source) = *v;
    return {};
  }
  if (key == "caps_flags" || key == "caps_max_streams" || key == "caps_max_inflight_bytes" || key == "caps_hop_count") {
    const std::int64_t max = key == "caps_max_streams" ? 0xffff : key == "caps_hop_count" ? 0xff : 0xffffffff;
    auto v = integer<std::uint32_t>(node, key, max);
    if (!v) return std::unexpected(v.error());
    if (key == "caps_flags") c.caps.flags = *v;
    if (key == "caps_max_streams") c.caps.max_streams = static_cast<std::uint16_t>(*v);
    if (key == "caps_max_inflight_bytes") c.caps.max_inflight_bytes = *v;
    if (key == "caps_hop_count") c.caps.hop_count = static_cast<std::uint8_t>(*v);
    return {};
  }
  if (key == "faults") {
    const auto* t = node.as_table();
    if (!t) return std::unexpected("`faults` must be a table" + where(node));
    return read_faults(*t, c.faults);
  }
  return std::unexpected("unknown key `" + key + "`" + where(node));
}

}  // namespace

std::expected<ServerConfig, std::string> parse_server_config(std::string_view text_in) {
  toml::parse_result parsed = toml::parse(text_in);
  if (!parsed) {
    const auto& e = parsed.error();
    return std::unexpected(std::string(e.description()) + " (line " + std::to_string(e.source().begin.line) + ")");
  }
  ServerConfig c;
  for (auto&& [k, node] : parsed.table())
    if (auto ok = read_key(std::string(k.str()), node, c); !ok) return std::unexpected(ok.error());
  if (c.users.empty()) return std::unexpected(std::string("`users` must name at least one UUID"));
  if (c.mode == ServerMode::Reality && !c.reality_private_key)
    return std::unexpected(std::string("reality mode needs `reality_private_key`"));
  if (c.mode == ServerMode::Standard && (c.certificate_path.empty() || c.private_key_path.empty()))
    return std::unexpected(std::string("standard mode needs `certificate` and `private_key`"));
  // OpenSSL decides itself when to ask for a second ClientHello.
  if (c.mode == ServerMode::Standard && c.faults.hello_retry)
    return std::unexpected(std::string("`faults.hello_retry` needs reality mode"));
  return c;
}

std::expected<ServerConfig, std::string> load_server_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read `" + path + "`");
  std::ostringstream text_in;
  text_in << in.rdbuf();
  const std::string all = text_in.str();
  if (all.size() > 1 << 20) return std::unexpected("`" + path + "` is larger than 1 MiB");
  return parse_server_config(all);
}

}  // namespace vrax::server
