#include "vrax-config/config_load.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vrax::config {
namespace {

using Kind = ConfigLoadError::Kind;

TEST(ConfigLoad, EmptyDocumentTakesEveryDefault) {
  auto c = load_config("");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_FALSE(c->mixed_listen);
  EXPECT_FALSE(c->verify_cert);
  EXPECT_TRUE(c->upstreams.empty());
  EXPECT_EQ(c->zero_rtt_max, 1024u);
  EXPECT_EQ(c->pool_min_size, 1u);
  EXPECT_EQ(c->pool_max_size, 4u);
  EXPECT_EQ(c->pool_max_streams_per_conn, 8);
  EXPECT_EQ(c->pool_idle_timeout_secs, 90u);
  EXPECT_EQ(c->session_rotation_secs, 0u);
  EXPECT_EQ(c->native_udp_max_payload, 1200u);
  EXPECT_EQ(c->native_udp_oversized_policy, OversizedPolicy::Log);
  EXPECT_EQ(c->game_p2p_fallback_policy, P2pFallbackPolicy::Balanced);
  EXPECT_EQ(c->game_p2p_no_reply_packets, 3u);
  EXPECT_EQ(c->game_p2p_no_reply_timeout_ms, 2500u);
  EXPECT_EQ(c->game_p2p_suppress_ttl_secs, 60u);
  EXPECT_TRUE(c->game_services_direct_by_default);
  EXPECT_TRUE(c->tanquil_requires_explicit_opt_in);
  EXPECT_FALSE(c->routing);
  EXPECT_FALSE(c->dns);
  EXPECT_FALSE(c->tun);
}

// Every key set to a value other than its default, so that a key read into
// the wrong field or not read at all shows up.
constexpr const char* every_key = R"(
mixed_listen = "127.0.0.1:2080"
socks5_listen = "[::1]:1081"
http_proxy_listen = "0.0.0.0:8080"
server = "legacy.example:8443"
sni = "legacy-sni.example"
uuid = "legacy-uuid"
verify_cert = true
default_upstream = "eu"
fallback_upstream = "us"
zero_rtt_max = 2048
pool_min_size = 2
pool_max_size = 9
pool_max_streams_per_conn = 16
pool_idle_timeout_secs = 30
session_rotation_secs = 600
block_udp_443_quic = true
native_udp_enabled = true
native_udp_max_payload = 0
native_udp_oversized_policy = "drop"
game_p2p_fallback_policy = "low_ping"
game_p2p_no_reply_packets = 7
game_p2p_no_reply_timeout_ms = 1500
game_p2p_suppress_ttl_secs = 5
game_services_direct_by_default = false
tanquil_requires_explicit_opt_in = false
native_udp_game_realtime_enabled = true
game_realtime_udp_over_tunnel = true
tanquil_process_names = ["Game.exe", "other.exe"]
gpu_offload_experimental = true

[[upstreams]]
id = "eu"
server = "eu.example"
sni = "cdn.example"
uuid = "00112233445566778899aabbccddeeff"
verify_cert = true
mode = "reality"
masquerade_domain = "www.example.org"
reality_public_key = "ab"
reality_require_binding = true
trusted_cert_der_path = "certs/eu.der"

[[upstreams]]
id = "us"
server = "192.0.2.7:443"
sni = "us.example"
uuid = "u2"

[routing]
default_action = { kind = "proxy", upstream = "eu" }
strict = true
geosite_files = ["geo/a.list"]
geoip_db_path = "geo/country.mmdb"

[[routing.rules]]
match_domain_exact = ["exact.example"]
match_domain_suffix = ["suffix.example"]
match_cidr = ["10.0.0.0/8"]
match_process_name = ["app.exe"]
match_geosite = ["ads"]
match_geoip = ["DE"]
action = { kind = "direct" }

[dns]
listen = "127.0.0.1:53"
upstream_direct = "192.0.2.53:53"
upstream_proxy = "192.0.2.54:53"
fake_ip_capacity = 1000
fake_ip_ttl_secs = 10
fake_direct = true
split_direct_real_dns = true

[tun]
enabled = true
interface_name = "vrax0"
address = "10.9.0.2/16"
mtu = 1380
bypass_routes = ["192.0.2.0/24"]
dns_servers = ["127.0.0.1", "::1"]
split_direct = true
)";

TEST(ConfigLoad, EveryKeyLandsInItsField) {
  auto c = load_config(every_key);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->mixed_listen->to_string(), "127.0.0.1:2080");
  EXPECT_EQ(c->socks5_listen->to_string(), "[::1]:1081");
  EXPECT_EQ(c->http_proxy_listen->to_string(), "0.0.0.0:8080");
  EXPECT_EQ(c->server, "legacy.example:8443");
  EXPECT_EQ(c->sni, "legacy-sni.example");
  EXPECT_EQ(c->uuid, "legacy-uuid");
  EXPECT_EQ(c->verify_cert, true);
  EXPECT_EQ(c->default_upstream, "eu");
  EXPECT_EQ(c->fallback_upstream, "us");
  EXPECT_EQ(c->zero_rtt_max, 2048u);
  EXPECT_EQ(c->pool_min_size, 2u);
  EXPECT_EQ(c->pool_max_size, 9u);
  EXPECT_EQ(c->pool_max_streams_per_conn, 16);
  EXPECT_EQ(c->pool_idle_timeout_secs, 30u);
  EXPECT_EQ(c->session_rotation_secs, 600u);
  EXPECT_TRUE(c->block_udp_443_quic);
  EXPECT_TRUE(c->native_udp_enabled);
  EXPECT_EQ(c->native_udp_max_payload, 0u);
  EXPECT_EQ(c->native_udp_oversized_policy, OversizedPolicy::Drop);
  EXPECT_EQ(c->game_p2p_fallback_policy, P2pFallbackPolicy::LowPing);
  EXPECT_EQ(c->game_p2p_no_reply_packets, 7u);
  EXPECT_EQ(c->game_p2p_no_reply_timeout_ms, 1500u);
  EXPECT_EQ(c->game_p2p_suppress_ttl_secs, 5u);
  EXPECT_FALSE(c->game_services_direct_by_default);
  EXPECT_FALSE(c->tanquil_requires_explicit_opt_in);
  EXPECT_TRUE(c->native_udp_game_realtime_enabled);
  EXPECT_TRUE(c->game_realtime_udp_over_tunnel);
  EXPECT_EQ(c->tanquil_process_names, (std::vector<std::string>{"Game.exe", "other.exe"}));
  EXPECT_TRUE(c->gpu_offload_experimental);

  ASSERT_EQ(c->upstreams.size(), 2u);
  const auto& eu = c->upstreams[0];
  EXPECT_EQ(eu.id, "eu");
  EXPECT_EQ(eu.server, "eu.example");
  EXPECT_EQ(eu.sni, "cdn.example");
  EXPECT_EQ(eu.uuid, "00112233445566778899aabbccddeeff");
  EXPECT_TRUE(eu.verify_cert);
  EXPECT_EQ(eu.mode, "reality");
  EXPECT_EQ(eu.masquerade_domain, "www.example.org");
  EXPECT_EQ(eu.reality_public_key, "ab");
  EXPECT_TRUE(eu.reality_require_binding);
  EXPECT_EQ(eu.trusted_cert_der_path, "certs/eu.der");
  const auto& us = c->upstreams[1];
  EXPECT_EQ(us.id, "us");
  EXPECT_FALSE(us.verify_cert);
  EXPECT_EQ(us.mode, "standard");
  EXPECT_FALSE(us.masquerade_domain);
  EXPECT_FALSE(us.reality_require_binding);
  EXPECT_TRUE(us.pinned_addresses.empty());

  ASSERT_TRUE(c->routing);
  EXPECT_EQ(c->routing->default_action.kind, "proxy");
  EXPECT_EQ(c->routing->default_action.upstream, "eu");
  EXPECT_TRUE(c->routing->strict);
  EXPECT_EQ(c->routing->geosite_files, std::vector<std::string>{"geo/a.list"});
  EXPECT_EQ(c->routing->geoip_db_path, "geo/country.mmdb");
  ASSERT_EQ(c->routing->rules.size(), 1u);
  const auto& rule = c->routing->rules[0];
  EXPECT_EQ(rule.match_domain_exact, std::vector<std::string>{"exact.example"});
  EXPECT_EQ(rule.match_domain_suffix, std::vector<std::string>{"suffix.example"});
  EXPECT_EQ(rule.match_cidr, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(rule.match_process_name, std::vector<std::string>{"app.exe"});
  EXPECT_EQ(rule.match_geosite, std::vector<std::string>{"ads"});
  EXPECT_EQ(rule.match_geoip, std::vector<std::string>{"DE"});
  EXPECT_EQ(rule.action.kind, "direct");
  EXPECT_FALSE(rule.action.upstream);

  ASSERT_TRUE(c->dns);
  EXPECT_EQ(c->dns->listen, "127.0.0.1:53");
  EXPECT_EQ(c->dns->upstream_direct, "192.0.2.53:53");
  EXPECT_EQ(c->dns->upstream_proxy, "192.0.2.54:53");
  EXPECT_EQ(c->dns->fake_ip_capacity, 1000u);
  EXPECT_EQ(c->dns->fake_ip_ttl_secs, 10u);
  EXPECT_TRUE(c->dns->fake_direct);
  EXPECT_TRUE(c->dns->split_direct_real_dns);

  ASSERT_TRUE(c->tun);
  EXPECT_TRUE(c->tun->enabled);
  EXPECT_EQ(c->tun->interface_name, "vrax0");
  EXPECT_EQ(c->tun->address, "10.9.0.2/16");
  EXPECT_EQ(c->tun->mtu, 1380);
  EXPECT_EQ(c->tun->bypass_routes, std::vector<std::string>{"192.0.2.0/24"});
  ASSERT_EQ(c->tun->dns_servers.size(), 2u);
  EXPECT_EQ(c->tun->dns_servers[0].to_string(), "127.0.0.1");
  EXPECT_EQ(c->tun->dns_servers[1].to_string(), "::1");
  EXPECT_TRUE(c->tun->split_direct);
}

TEST(ConfigLoad, SectionsWithoutKeysTakeTheirDefaults) {
  auto c = load_config("[dns]\n[tun]\nenabled = true\n");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->dns->listen, "127.0.0.1:5353");
  EXPECT_EQ(c->dns->fake_ip_capacity, 65536u);
  EXPECT_EQ(c->dns->fake_ip_ttl_secs, 30u);
  EXPECT_EQ(c->tun->interface_name, "Velmora");
  EXPECT_EQ(c->tun->address, "10.7.0.2/24");
  EXPECT_EQ(c->tun->mtu, 0);
  ASSERT_EQ(c->tun->dns_servers.size(), 1u);
  EXPECT_EQ(c->tun->dns_servers[0].to_string(), "127.0.0.1");
}

TEST(ConfigLoad, AcceptsTomlOneOneInlineTables) {
  auto c = load_config("[routing]\ndefault_action = {\n  kind = \"direct\",\n}\n");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->routing->default_action.kind, "direct");
}

TEST(ConfigLoad, IntegerRangesAreInclusive) {
  auto c = load_config("pool_max_streams_per_conn = 65535\n[dns]\nfake_ip_ttl_secs = 4294967295\n");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->pool_max_streams_per_conn, 65535);
  EXPECT_EQ(c->dns->fake_ip_ttl_secs, 4294967295u);
}

constexpr const char* upstream_keys =
    "one of `id`, `server`, `sni`, `uuid`, `verify_cert`, `mode`, `masquerade_domain`, `reality_public_key`, "
    "`reality_require_binding`, `trusted_cert_der_path`";

struct LoadFailure {
  const char* name;
  std::string toml;
  Kind kind;
  std::string message;
  std::string key;
};

class ConfigLoadFails : public testing::TestWithParam<LoadFailure> {};

TEST_P(ConfigLoadFails, WithAMessageNamingTheKey) {
  const auto& p = GetParam();
  auto c = load_config(p.toml);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, p.kind);
  if (p.kind == Kind::Syntax) {
    EXPECT_NE(c.error().message.find(p.message), std::string::npos) << c.error().message;
  } else if (!p.message.empty()) {
    EXPECT_EQ(c.error().message, p.message);
  }
  EXPECT_EQ(c.error().key, p.key);
}

const std::string upstream_head = "[[upstreams]]\nid = \"eu\"\nserver = \"s\"\nsni = \"n\"\nuuid = \"u\"\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLoadFails,
    testing::Values(
        LoadFailure{"misspelt_root_key", "sever = \"x\"\n", Kind::UnknownField,
                    "unknown field `sever`, expected one of `mixed_listen`, `socks5_listen`, `http_proxy_listen`, "
                    "`server`, `sni`, `uuid`, `verify_cert`, `default_upstream`, `fallback_upstream`, `upstreams`, "
                    "`zero_rtt_max`, `pool_min_size`, `pool_max_size`, `pool_max_streams_per_conn`, "
                    "`pool_idle_timeout_secs`, `session_rotation_secs`, `block_udp_443_quic`, `native_udp_enabled`, "
                    "`native_udp_max_payload`, `native_udp_oversized_policy`, `game_p2p_fallback_policy`, "
                    "`game_p2p_no_reply_packets`, `game_p2p_no_reply_timeout_ms`, `game_p2p_suppress_ttl_secs`, "
                    "`game_services_direct_by_default`, `tanquil_requires_explicit_opt_in`, "
                    "`native_udp_game_realtime_enabled`, `game_realtime_udp_over_tunnel`, `tanquil_process_names`, "
                    "`gpu_offload_experimental`, `routing`, `dns`, `tun`",
                    ""},
        LoadFailure{"keys_are_case_sensitive", "Mixed_listen = \"127.0.0.1:1\"\n", Kind::UnknownField, "", ""},
        LoadFailure{"unknown_upstream_key", upstream_head + "port = 443\n", Kind::UnknownField,
                    std::string("unknown field `port`, expected ") + upstream_keys, "upstreams[0]"},
        LoadFailure{"unknown_action_key", "[routing]\ndefault_action = { kind = \"direct\", upstrem = \"x\" }\n",
                    Kind::UnknownField, "unknown field `upstrem`, expected `kind` or `upstream`",
                    "routing.default_action"},
        LoadFailure{"missing_sni", "[[upstreams]]\nid = \"eu\"\nserver = \"s\"\nuuid = \"u\"\n", Kind::MissingField,
                    "missing field `sni`", "upstreams[0]"},
        LoadFailure{"missing_default_action", "[routing]\nstrict = true\n", Kind::MissingField,
                    "missing field `default_action`", "routing"},
        LoadFailure{"rule_without_action", "[routing]\ndefault_action = { kind = \"direct\" }\n[[routing.rules]]\n",
                    Kind::MissingField, "missing field `action`", "routing.rules[0]"},
        LoadFailure{"action_without_kind", "[routing]\ndefault_action = { upstream = \"eu\" }\n", Kind::MissingField,
                    "missing field `kind`", "routing.default_action"},
        LoadFailure{"u16_above_range", "pool_max_streams_per_conn = 65536\n", Kind::InvalidValue,
                    "invalid value: integer `65536`, expected u16", "pool_max_streams_per_conn"},
        LoadFailure{"u32_above_range", "[dns]\nfake_ip_ttl_secs = 4294967296\n", Kind::InvalidValue,
                    "invalid value: integer `4294967296`, expected u32", "dns.fake_ip_ttl_secs"},
        LoadFailure{"u64_negative", "pool_min_size = -1\n", Kind::InvalidValue,
                    "invalid value: integer `-1`, expected u64", "pool_min_size"},
        LoadFailure{"string_for_integer", "pool_max_size = \"4\"\n", Kind::InvalidType,
                    "invalid type: string \"4\", expected u64", "pool_max_size"},
        LoadFailure{"float_for_integer", "[tun]\nmtu = 1.5\n", Kind::InvalidType,
                    "invalid type: floating point `1.5`, expected u16", "tun.mtu"},
        LoadFailure{"string_for_boolean", "native_udp_enabled = \"yes\"\n", Kind::InvalidType,
                    "invalid type: string \"yes\", expected a boolean", "native_udp_enabled"},
        LoadFailure{"string_for_upstream_boolean", upstream_head + "reality_require_binding = \"yes\"\n",
                    Kind::InvalidType, "invalid type: string \"yes\", expected a boolean",
                    "upstreams[0].reality_require_binding"},
        LoadFailure{"integer_for_string", upstream_head + "mode = 1\n", Kind::InvalidType,
                    "invalid type: integer `1`, expected a string", "upstreams[0].mode"},
        LoadFailure{"string_list_item", "tanquil_process_names = [\"a\", true]\n", Kind::InvalidType,
                    "invalid type: boolean `true`, expected a string", "tanquil_process_names[1]"},
        LoadFailure{"table_for_upstreams", "[upstreams]\nid = \"eu\"\n", Kind::InvalidType,
                    "invalid type: table, expected an array of tables", "upstreams"},
        LoadFailure{"string_for_table", "dns = \"127.0.0.1:53\"\n", Kind::InvalidType,
                    "invalid type: string \"127.0.0.1:53\", expected a table", "dns"},
        LoadFailure{"variant_letter_case", "native_udp_oversized_policy = \"Drop\"\n", Kind::UnknownVariant,
                    "unknown variant `Drop`, expected `log` or `drop`", "native_udp_oversized_policy"},
        LoadFailure{"variant_of_three", "game_p2p_fallback_policy = \"fast\"\n", Kind::UnknownVariant,
                    "unknown variant `fast`, expected one of `balanced`, `low_ping`, `privacy`",
                    "game_p2p_fallback_policy"},
        LoadFailure{"host_name_as_listen", "mixed_listen = \"localhost:1080\"\n", Kind::InvalidValue,
                    "invalid socket address syntax", "mixed_listen"},
        LoadFailure{"listen_without_port", "socks5_listen = \"127.0.0.1\"\n", Kind::InvalidValue,
                    "invalid socket address syntax", "socks5_listen"},
        LoadFailure{"unbracketed_ipv6_listen", "http_proxy_listen = \"::1:1080\"\n", Kind::InvalidValue,
                    "invalid socket address syntax", "http_proxy_listen"},
        LoadFailure{"host_name_as_dns_server", "[tun]\ndns_servers = [\"127.0.0.1\", \"localhost\"]\n",
                    Kind::InvalidValue, "invalid IP address syntax", "tun.dns_servers[1]"},
        LoadFailure{"duplicate_key", "pool_min_size = 1\npool_min_size = 2\n", Kind::Syntax, "pool_min_size", ""},
        LoadFailure{"duplicate_table", "[dns]\n[dns]\n", Kind::Syntax, "dns", ""},
        LoadFailure{"not_toml", "= 1\n", Kind::Syntax, "", ""},
        LoadFailure{"nested_arrays", "x = " + std::string(5000, '['), Kind::Syntax, "nested", ""},
        LoadFailure{"long_dotted_key",
                    "a" +
                        [] {
                          std::string s;
                          for (int i = 0; i < 100000; ++i) s += ".a";
                          return s;
                        }() +
                        " = 1\n",
                    Kind::Syntax, "dotted key", ""},
        LoadFailure{"long_table_header",
                    "[a" +
                        [] {
                          std::string s;
                          for (int i = 0; i < 100000; ++i) s += ".a";
                          return s;
                        }() +
                        "]\n",
                    Kind::Syntax, "dotted key", ""}),
    [](const testing::TestParamInfo<LoadFailure>& i) { return std::string(i.param.name); });

TEST(ConfigLoad, DotsInsideStringsAndCommentsAreNotKeyParts) {
  std::string many_dots(500, '.');
  auto c = load_config("# " + many_dots + "\ntanquil_process_names = [\"" + many_dots + "\", '" + many_dots +
                       "', \"\"\"" + many_dots + "\"\"\"]\n");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->tanquil_process_names.size(), 3u);
}

TEST(ConfigLoadError, RendersOneLineWithKeyAndPosition) {
  auto c = load_config("\n[[upstreams]]\nid = \"eu\"\nserver = \"s\"\nuuid = \"u\"\n");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "missing field `sni` for key `upstreams[0]` at line 2 column 1");

  c = load_config("pool_max_size = true");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(),
            "invalid type: boolean `true`, expected u64 for key `pool_max_size` at line 1 column 17");

  // A key may hold any character; the rendering stays on one line.
  c = load_config("\"bad\\nkey\" = 1");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string().find('\n'), std::string::npos);
  EXPECT_NE(c.error().to_string().find("unknown field `bad\\nkey`"), std::string::npos);
}

}  // namespace
}  // namespace vrax::config

namespace vrax::config {
namespace {

// Cut anywhere, the full document must still end in a value or an error: the
// cut lands inside strings, keys, tables and arrays alike.
TEST(ConfigLoad, EveryTruncationEndsInAResult) {
  const std::string_view whole = every_key;
  std::size_t loaded = 0;
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    auto c = load_config(whole.substr(0, n));
    if (c) {
      ++loaded;
    } else {
      EXPECT_FALSE(c.error().to_string().empty());
    }
  }
  EXPECT_GT(loaded, 0u);
  EXPECT_LT(loaded, whole.size());
}

}  // namespace
}  // namespace vrax::config
