#include "vrax-config/config_load.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vrax-core/debug_string.hpp"
#include "vrax-core/socket_address.hpp"

namespace vrax::config {

namespace {

using Kind = ConfigLoadError::Kind;
using Status = std::expected<void, ConfigLoadError>;
template <class T>
using Read = std::expected<T, ConfigLoadError>;

std::unexpected<ConfigLoadError> fail(Kind kind, std::string message, const std::string& key,
                                      const toml::source_region& where) {
  return std::unexpected(ConfigLoadError{kind, std::move(message), key, static_cast<std::uint32_t>(where.begin.line),
                                         static_cast<std::uint32_t>(where.begin.column)});
}

std::string join_key(const std::string& table, std::string_view key) {
  return table.empty() ? std::string(key) : table + "." + std::string(key);
}

std::string index_key(const std::string& array, std::size_t i) { return array + "[" + std::to_string(i) + "]"; }

std::string format_double(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc{} ? std::string(buf, end) : std::string("?");
}

// describe: what the file holds, in the words of the type error.
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string " + debug_string(n.as_string()->get());
    case toml::node_type::integer: return "integer `" + std::to_string(n.as_integer()->get()) + "`";
    case toml::node_type::floating_point: return "floating point `" + format_double(n.as_floating_point()->get()) + "`";
    case toml::node_type::boolean: return n.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::none: break;
  }
  return "nothing";
}

std::unexpected<ConfigLoadError> invalid_type(const toml::node& n, std::string_view expected, const std::string& key) {
  return fail(Kind::InvalidType, "invalid type: " + describe(n) + ", expected " + std::string(expected), key,
              n.source());
}

// expected_list: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

Read<std::string> read_string(const toml::node& n, const std::string& key) {
  if (const auto* s = n.as_string()) return s->get();
  return invalid_type(n, "a string", key);
}

Read<bool> read_bool(const toml::node& n, const std::string& key) {
  if (const auto* b = n.as_boolean()) return b->get();
  return invalid_type(n, "a boolean", key);
}

template <class Unsigned>
Read<Unsigned> read_unsigned(const toml::node& n, std::string_view type_name, const std::string& key) {
  const auto* i = n.as_integer();
  if (!i) return invalid_type(n, type_name, key);
  const std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<Unsigned>::max()) {
    return fail(Kind::InvalidValue,
                "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type_name), key,
                n.source());
  }
  return static_cast<Unsigned>(v);
}

Read<std::uint16_t> read_u16(const toml::node& n, const std::string& key) {
  return read_unsigned<std::uint16_t>(n, "u16", key);
}
Read<std::uint32_t> read_u32(const toml::node& n, const std::string& key) {
  return read_unsigned<std::uint32_t>(n, "u32", key);
}
Read<std::uint64_t> read_u64(const toml::node& n, const std::string& key) {
  return read_unsigned<std::uint64_t>(n, "u64", key);
}

Read<SocketAddress> read_socket_address(const toml::node& n, const std::string& key) {
  auto text = read_string(n, key);
  if (!text) return std::unexpected(text.error());
  if (auto address = parse_socket_address(*text)) return *address;
  return fail(Kind::InvalidValue, std::string(socket_address_parse_reason), key, n.source());
}

Read<IpAddress> read_ip_address(const toml::node& n, const std::string& key) {
  auto text = read_string(n, key);
  if (!text) return std::unexpected(text.error());
  if (auto address = parse_ip_address(*text)) return *address;
  return fail(Kind::InvalidValue, std::string(ip_address_parse_reason), key, n.source());
}

template <class T>
Read<std::vector<T>> read_list(const toml::node& n, const std::string& key,
                               Read<T> (*read_item)(const toml::node&, const std::string&)) {
  const auto* array = n.as_array();
  if (!array) return invalid_type(n, "an array", key);
  std::vector<T> out;
  out.reserve(array->size());
  std::size_t i = 0;
  for (const toml::node& element : *array) {
    auto item = read_item(element, index_key(key, i++));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

Read<std::vector<std::string>> read_string_list(const toml::node& n, const std::string& key) {
  return read_list<std::string>(n, key, read_string);
}
Read<std::vector<IpAddress>> read_ip_list(const toml::node& n, const std::string& key) {
  return read_list<IpAddress>(n, key, read_ip_address);
}

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class E, std::size_t N>
Read<E> read_variant(const toml::node& n, const std::string& key, const Variant<E> (&variants)[N]) {
  auto text = read_string(n, key);
  if (!text) return std::unexpected(text.error());
  for (const auto& v : variants) {
    if (v.name == *text) return v.value;
  }
  std::vector<std::string_view> names;
  for (const auto& v : variants) names.push_back(v.name);
  return fail(Kind::UnknownVariant, "unknown variant `" + *text + "`, expected " + expected_list(names), key,
              n.source());
}

template <class Dest, class T>
Status assign(Dest& dest, Read<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  dest = std::move(*value);
  return {};
}

// A table's keys: how each is read, and whether the table needs it.
template <class Record>
struct Field {
  std::string_view name;
  Status (*read)(Record& out, const toml::node& value, const std::string& key);
  bool required = false;
};

// read_table maps one table onto a record. Keys are taken in the order the
// file writes them, so the first fault in the file is the one reported.
template <class Record>
Status read_table(Record& out, const toml::node& node, const std::string& key, std::span<const Field<Record>> fields) {
  const auto* table = node.as_table();
  if (!table) return invalid_type(node, "a table", key);

  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table->size());
  for (auto&& [k, v] : *table) entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });

  std::vector<bool> seen(fields.size(), false);
  for (const auto& [k, v] : entries) {
    const auto it =
        std::find_if(fields.begin(), fields.end(), [&](const Field<Record>& f) { return f.name == k->str(); });
    if (it == fields.end()) {
      std::vector<std::string_view> names;
      for (const auto& f : fields) names.push_back(f.name);
      return fail(Kind::UnknownField, "unknown field `" + std::string(k->str()) + "`, expected " + expected_list(names),
                  key, k->source());
    }
    seen[static_cast<std::size_t>(it - fields.begin())] = true;
    if (auto ok = it->read(out, *v, join_key(key, k->str())); !ok) return ok;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return fail(Kind::MissingField, "missing field `" + std::string(fields[i].name) + "`", key, node.source());
    }
  }
  return {};
}

template <class Record>
Read<Record> read_record(const toml::node& n, const std::string& key, std::span<const Field<Record>> fields) {
  Record out;
  if (auto ok = read_table(out, n, key, fields); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

template <class Record>
Read<std::vector<Record>> read_records(const toml::node& n, const std::string& key,
                                       std::span<const Field<Record>> fields) {
  const auto* array = n.as_array();
  if (!array) return invalid_type(n, "an array of tables", key);
  std::vector<Record> out;
  out.reserve(array->size());
  std::size_t i = 0;
  for (const toml::node& element : *array) {
    auto item = read_record(element, index_key(key, i++), fields);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

const Field<ActionConfig> action_fields[] = {
    {"kind",
     [](ActionConfig& r, const toml::node& n, const std::string& k) { return assign(r.kind, read_string(n, k)); },
     true},
    {"upstream",
     [](ActionConfig& r, const toml::node& n, const std::string& k) { return assign(r.upstream, read_string(n, k)); }},
};

const Field<RuleConfig> rule_fields[] = {
    {"match_domain_exact", [](RuleConfig& r, const toml::node& n,
                              const std::string& k) { return assign(r.match_domain_exact, read_string_list(n, k)); }},
    {"match_domain_suffix", [](RuleConfig& r, const toml::node& n,
                               const std::string& k) { return assign(r.match_domain_suffix, read_string_list(n, k)); }},
    {"match_cidr", [](RuleConfig& r, const toml::node& n,
                      const std::string& k) { return assign(r.match_cidr, read_string_list(n, k)); }},
    {"match_process_name", [](RuleConfig& r, const toml::node& n,
                              const std::string& k) { return assign(r.match_process_name, read_string_list(n, k)); }},
    {"match_geosite", [](RuleConfig& r, const toml::node& n,
                         const std::string& k) { return assign(r.match_geosite, read_string_list(n, k)); }},
    {"match_geoip", [](RuleConfig& r, const toml::node& n,
                       const std::string& k) { return assign(r.match_geoip, read_string_list(n, k)); }},
    {"action",
     [](RuleConfig& r, const toml::node& n, const std::string& k) {
       return assign(r.action, read_record<ActionConfig>(n, k, action_fields));
     },
     true},
};

const Field<RoutingConfig> routing_fields[] = {
    {"default_action",
     [](RoutingConfig& r, const toml::node& n, const std::string& k) {
       return assign(r.default_action, read_record<ActionConfig>(n, k, action_fields));
     },
     true},
    {"rules", [](RoutingConfig& r, const toml::node& n,
                 const std::string& k) { return assign(r.rules, read_records<RuleConfig>(n, k, rule_fields)); }},
    {"strict",
     [](RoutingConfig& r, const toml::node& n, const std::string& k) { return assign(r.strict, read_bool(n, k)); }},
    {"geosite_files", [](RoutingConfig& r, const toml::node& n,
                         const std::string& k) { return assign(r.geosite_files, read_string_list(n, k)); }},
    {"geoip_db_path", [](RoutingConfig& r, const toml::node& n,
                         const std::string& k) { return assign(r.geoip_db_path, read_string(n, k)); }},
};

const Field<DnsConfig> dns_fields[] = {
    {"listen",
     [](DnsConfig& r, const toml::node& n, const std::string& k) { return assign(r.listen, read_string(n, k)); }},
    {"upstream_direct", [](DnsConfig& r, const toml::node& n,
                           const std::string& k) { return assign(r.upstream_direct, read_string(n, k)); }},
    {"upstream_proxy", [](DnsConfig& r, const toml::node& n,
                          const std::string& k) { return assign(r.upstream_proxy, read_string(n, k)); }},
    {"fake_ip_capacity", [](DnsConfig& r, const toml::node& n,
                            const std::string& k) { return assign(r.fake_ip_capacity, read_u64(n, k)); }},
    {"fake_ip_ttl_secs", [](DnsConfig& r, const toml::node& n,
                            const std::string& k) { return assign(r.fake_ip_ttl_secs, read_u32(n, k)); }},
    {"fake_direct",
     [](DnsConfig& r, const toml::node& n, const std::string& k) { return assign(r.fake_direct, read_bool(n, k)); }},
    {"split_direct_real_dns", [](DnsConfig& r, const toml::node& n,
                                 const std::string& k) { return assign(r.split_direct_real_dns, read_bool(n, k)); }},
};

const Field<TunConfig> tun_fields[] = {
    {"enabled",
     [](TunConfig& r, const toml::node& n, const std::string& k) { return assign(r.enabled, read_bool(n, k)); }},
    {"interface_name", [](TunConfig& r, const toml::node& n,
                          const std::string& k) { return assign(r.interface_name, read_string(n, k)); }},
    {"address",
     [](TunConfig& r, const toml::node& n, const std::string& k) { return assign(r.address, read_string(n, k)); }},
    {"mtu", [](TunConfig& r, const toml::node& n, const std::string& k) { return assign(r.mtu, read_u16(n, k)); }},
    {"bypass_routes", [](TunConfig& r, const toml::node& n,
                         const std::string& k) { return assign(r.bypass_routes, read_string_list(n, k)); }},
    {"dns_servers",
     [](TunConfig& r, const toml::node& n, const std::string& k) { return assign(r.dns_servers, read_ip_list(n, k)); }},
    {"split_direct",
     [](TunConfig& r, const toml::node& n, const std::string& k) { return assign(r.split_direct, read_bool(n, k)); }},
};

const Field<UpstreamConfig> upstream_fields[] = {
    {"id", [](UpstreamConfig& r, const toml::node& n, const std::string& k) { return assign(r.id, read_string(n, k)); },
     true},
    {"server",
     [](UpstreamConfig& r, const toml::node& n, const std::string& k) { return assign(r.server, read_string(n, k)); },
     true},
    {"sni",
     [](UpstreamConfig& r, const toml::node& n, const std::string& k) { return assign(r.sni, read_string(n, k)); },
     true},
    {"uuid",
     [](UpstreamConfig& r, const toml::node& n, const std::string& k) { return assign(r.uuid, read_string(n, k)); },
     true},
    {"verify_cert", [](UpstreamConfig& r, const toml::node& n,
                       const std::string& k) { return assign(r.verify_cert, read_bool(n, k)); }},
    {"mode",
     [](UpstreamConfig& r, const toml::node& n, const std::string& k) { return assign(r.mode, read_string(n, k)); }},
    {"masquerade_domain", [](UpstreamConfig& r, const toml::node& n,
                             const std::string& k) { return assign(r.masquerade_domain, read_string(n, k)); }},
    {"reality_public_key", [](UpstreamConfig& r, const toml::node& n,
                              const std::string& k) { return assign(r.reality_public_key, read_string(n, k)); }},
    {"reality_require_binding",
     [](UpstreamConfig& r, const toml::node& n, const std::string& k) {
       return assign(r.reality_require_binding, read_bool(n, k));
     }},
    {"trusted_cert_der_path", [](UpstreamConfig& r, const toml::node& n,
                                 const std::string& k) { return assign(r.trusted_cert_der_path, read_string(n, k)); }},
};

const Variant<OversizedPolicy> oversized_policies[] = {
    {"log", OversizedPolicy::Log},
    {"drop", OversizedPolicy::Drop},
};

const Variant<P2pFallbackPolicy> p2p_fallback_policies[] = {
    {"balanced", P2pFallbackPolicy::Balanced},
    {"low_ping", P2pFallbackPolicy::LowPing},
    {"privacy", P2pFallbackPolicy::Privacy},
};

const Field<ClientConfig> client_fields[] = {
    {"mixed_listen", [](ClientConfig& r, const toml::node& n,
                        const std::string& k) { return assign(r.mixed_listen, read_socket_address(n, k)); }},
    {"socks5_listen", [](ClientConfig& r, const toml::node& n,
                         const std::string& k) { return assign(r.socks5_listen, read_socket_address(n, k)); }},
    {"http_proxy_listen", [](ClientConfig& r, const toml::node& n,
                             const std::string& k) { return assign(r.http_proxy_listen, read_socket_address(n, k)); }},
    {"server",
     [](ClientConfig& r, const toml::node& n, const std::string& k) { return assign(r.server, read_string(n, k)); }},
    {"sni",
     [](ClientConfig& r, const toml::node& n, const std::string& k) { return assign(r.sni, read_string(n, k)); }},
    {"uuid",
     [](ClientConfig& r, const toml::node& n, const std::string& k) { return assign(r.uuid, read_string(n, k)); }},
    {"verify_cert",
     [](ClientConfig& r, const toml::node& n, const std::string& k) { return assign(r.verify_cert, read_bool(n, k)); }},
    {"default_upstream", [](ClientConfig& r, const toml::node& n,
                            const std::string& k) { return assign(r.default_upstream, read_string(n, k)); }},
    {"fallback_upstream", [](ClientConfig& r, const toml::node& n,
                             const std::string& k) { return assign(r.fallback_upstream, read_string(n, k)); }},
    {"upstreams",
     [](ClientConfig& r, const toml::node& n, const std::string& k) {
       return assign(r.upstreams, read_records<UpstreamConfig>(n, k, upstream_fields));
     }},
    {"zero_rtt_max",
     [](ClientConfig& r, const toml::node& n, const std::string& k) { return assign(r.zero_rtt_max, read_u64(n, k)); }},
    {"pool_min_size", [](ClientConfig& r, const toml::node& n,
                         const std::string& k) { return assign(r.pool_min_size, read_u64(n, k)); }},
    {"pool_max_size", [](ClientConfig& r, const toml::node& n,
                         const std::string& k) { return assign(r.pool_max_size, read_u64(n, k)); }},
    {"pool_max_streams_per_conn",
     [](ClientConfig& r, const toml::node& n, const std::string& k) {
       return assign(r.pool_max_streams_per_conn, read_u16(n, k));
     }},
    {"pool_idle_timeout_secs", [](ClientConfig& r, const toml::node& n,
                                  const std::string& k) { return assign(r.pool_idle_timeout_secs, read_u64(n, k)); }},
    {"session_rotation_secs", [](ClientConfig& r, const toml::node& n,
                                 const std::string& k) { return assign(r.session_rotation_secs, read_u64(n, k)); }},
    {"block_udp_443_quic", [](ClientConfig& r, const toml::node& n,
                              const std::string& k) { return assign(r.block_udp_443_quic, read_bool(n, k)); }},
    {"native_udp_enabled", [](ClientConfig& r, const toml::node& n,
                              const std::string& k) { return assign(r.native_udp_enabled, read_bool(n, k)); }},
    {"native_udp_max_payload", [](ClientConfig& r, const toml::node& n,
                                  const std::string& k) { return assign(r.native_udp_max_payload, read_u64(n, k)); }},
    {"native_udp_oversized_policy",
     [](ClientConfig& r, const toml::node& n, const std::string& k) {
       return assign(r.native_udp_oversized_policy, read_variant(n, k, oversized_policies));
     }},
    {"game_p2p_fallback_policy",
     [](ClientConfig& r, const toml::node& n, const std::string& k) {
       return assign(r.game_p2p_fallback_policy, read_variant(n, k, p2p_fallback_policies));
     }},
    {"game_p2p_no_reply_packets",
     [](ClientConfig& r, const toml::node& n, const std::string& k) {
       return assign(r.game_p2p_no_reply_packets, read_u32(n, k));
     }},
    {"game_p2p_no_reply_timeout_ms",
     [](ClientConfig& r, const toml::node& n, const std::string& k) {
       return assign(r.game_p2p_no_reply_timeout_ms, read_u64(n, k));
     }},
    {"game_p2p_suppress_ttl_secs",
     [](ClientConfig& r, const toml::node& n,
        const std::string& k) { return assign(r.game_p2p_suppress_ttl_secs, read_u64(n, k)); }},
    {"game_services_direct_by_default",
     [](ClientConfig& r, const toml::node& n,
        const std::string& k) { return assign(r.game_services_direct_by_default, read_bool(n, k)); }},
    {"tanquil_requires_explicit_opt_in",
     [](ClientConfig& r, const toml::node& n,
        const std::string& k) { return assign(r.tanquil_requires_explicit_opt_in, read_bool(n, k)); }},
    {"native_udp_game_realtime_enabled",
     [](ClientConfig& r, const toml::node& n,
        const std::string& k) { return assign(r.native_udp_game_realtime_enabled, read_bool(n, k)); }},
    {"game_realtime_udp_over_tunnel",
     [](ClientConfig& r, const toml::node& n,
        const std::string& k) { return assign(r.game_realtime_udp_over_tunnel, read_bool(n, k)); }},
    {"tanquil_process_names",
     [](ClientConfig& r, const toml::node& n,
        const std::string& k) { return assign(r.tanquil_process_names, read_string_list(n, k)); }},
    {"gpu_offload_experimental",
     [](ClientConfig& r, const toml::node& n,
        const std::string& k) { return assign(r.gpu_offload_experimental, read_bool(n, k)); }},
    {"routing",
     [](ClientConfig& r, const toml::node& n,
        const std::string& k) { return assign(r.routing, read_record<RoutingConfig>(n, k, routing_fields)); }},
    {"dns", [](ClientConfig& r, const toml::node& n,
               const std::string& k) { return assign(r.dns, read_record<DnsConfig>(n, k, dns_fields)); }},
    {"tun", [](ClientConfig& r, const toml::node& n,
               const std::string& k) { return assign(r.tun, read_record<TunConfig>(n, k, tun_fields)); }},
};

// escape_control keeps the rendering on one line whatever the file's keys hold.
std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      const auto quoted = debug_string(std::string_view(&c, 1));
      out += quoted.substr(1, quoted.size() - 2);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// max_key_parts bounds dotted keys ("a.b.c…" and "[a.b.c…]"): each part is
// one more table level, and the TOML reader walks tables recursively, so a key
// of a few hundred thousand parts would overflow the stack.
constexpr std::size_t max_key_parts = 64;

// find_overlong_key scans the document outside strings and comments and
// returns the offset where the first key with too many parts starts. Bracket
// nesting needs no such guard: the reader itself stops at 256 levels.
std::optional<std::size_t> find_overlong_key(std::string_view text) {
  enum class State { Normal, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  State state = State::Normal;
  std::size_t dots = 0, run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto starts = [&](std::string_view token) { return text.substr(i, token.size()) == token; };
    switch (state) {
      case State::Normal:
        if (c == '#') {
          state = State::Comment;
        } else if (starts(R"(""")")) {
          state = State::MultiBasic;
          i += 2;
        } else if (starts("'''")) {
          state = State::MultiLiteral;
          i += 2;
        } else if (c == '"') {
          state = State::Basic;
        } else if (c == '\'') {
          state = State::Literal;
        } else if (c == '.') {
          if (dots++ == 0) run_start = i;
          if (dots >= max_key_parts) return run_start;
        } else if (c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\n') {
          dots = 0;
        }
        break;
      case State::Comment:
        if (c == '\n') {
          state = State::Normal;
          dots = 0;
        }
        break;
      case State::Basic:
        if (c == '\\') {
          ++i;
        } else if (c == '"' || c == '\n') {
          state = State::Normal;
        }
        break;
      case State::Literal:
        if (c == '\'' || c == '\n') state = State::Normal;
        break;
      case State::MultiBasic:
        if (c == '\\') {
          ++i;
        } else if (starts(R"(""")")) {
          state = State::Normal;
          i += 2;
        }
        break;
      case State::MultiLiteral:
        if (starts("'''")) {
          state = State::Normal;
          i += 2;
        }
        break;
    }
  }
  return std::nullopt;
}

// line_column: 1-based line and column of a byte offset.
std::pair<std::uint32_t, std::uint32_t> line_column(std::string_view text, std::size_t offset) {
  const auto before = text.substr(0, offset);
  const auto line = static_cast<std::uint32_t>(std::count(before.begin(), before.end(), '\n') + 1);
  const auto last_newline = before.rfind('\n');
  const auto column = last_newline == std::string_view::npos ? offset + 1 : offset - last_newline;
  return {line, static_cast<std::uint32_t>(column)};
}

}  // namespace

std::string ConfigLoadError::to_string() const {
  std::string out = message;
  if (!key.empty()) out += " for key `" + key + "`";
  if (line != 0) out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return escape_control(out);
}

std::expected<ClientConfig, ConfigLoadError> load_config(std::string_view toml_text) {
  if (const auto at = find_overlong_key(toml_text)) {
    const auto [line, column] = line_column(toml_text, *at);
    return std::unexpected(ConfigLoadError{Kind::Syntax,
                                           "dotted key has more than " + std::to_string(max_key_parts) + " parts",
                                           std::string(), line, column});
  }
  toml::parse_result parsed = toml::parse(toml_text);
  if (!parsed) {
    const auto& error = parsed.error();
    return fail(Kind::Syntax, std::string(error.description()), std::string(), error.source());
  }
  ClientConfig config;
  if (auto ok = read_table<ClientConfig>(config, parsed.table(), std::string(), client_fields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return config;
}

}  // namespace vrax::config
