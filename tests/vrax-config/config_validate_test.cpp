#include "vrax-config/config_validate.hpp"

#include <gtest/gtest.h>

#include "vrax-config/config_load.hpp"
#include "vrax-core/read_file.hpp"

namespace vrax::config {
namespace {

ClientConfig load(const std::string& toml) {
  auto c = load_config(toml);
  EXPECT_TRUE(c) << c.error().to_string();
  return c ? *c : ClientConfig{};
}

std::string upstream(const std::string& id) {
  return "[[upstreams]]\nid = \"" + id + "\"\nserver = \"" + id + ".example\"\nsni = \"sni\"\nuuid = \"u\"\n";
}

TEST(ConfigValidate, LegacyKeysBecomeTheFirstUpstream) {
  auto c = load(
      "server = \"legacy.example:8443\"\nsni = \"cdn.example\"\nuuid = \"abc\"\n"
      "default_upstream = \"default\"\n" +
      upstream("eu"));
  std::vector<std::string> warnings;
  ASSERT_TRUE(validate_config(c, warnings));
  ASSERT_EQ(c.upstreams.size(), 2u);
  const auto& lowered = c.upstreams[0];
  EXPECT_EQ(lowered.id, "default");
  EXPECT_EQ(lowered.server, "legacy.example:8443");
  EXPECT_EQ(lowered.sni, "cdn.example");
  EXPECT_EQ(lowered.uuid, "abc");
  EXPECT_FALSE(lowered.verify_cert);
  EXPECT_EQ(lowered.mode, "standard");
  EXPECT_FALSE(lowered.masquerade_domain);
  EXPECT_FALSE(lowered.reality_public_key);
  EXPECT_FALSE(lowered.trusted_cert_der_path);
  EXPECT_EQ(c.upstreams[1].id, "eu");
  EXPECT_EQ(c.effective_default_upstream, "default");
}

TEST(ConfigValidate, LegacyVerifyCertIsCarriedOver) {
  auto c = load("server = \"s\"\nsni = \"n\"\nuuid = \"u\"\nverify_cert = true\n");
  std::vector<std::string> warnings;
  ASSERT_TRUE(validate_config(c, warnings));
  EXPECT_TRUE(c.upstreams.at(0).verify_cert);
  EXPECT_EQ(c.effective_default_upstream, "default");
  // Verified: only the deprecation warning.
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(ConfigValidate, LoneVerifyCertIsIgnored) {
  auto c = load("verify_cert = true\n" + upstream("eu"));
  std::vector<std::string> warnings;
  ASSERT_TRUE(validate_config(c, warnings));
  EXPECT_EQ(c.upstreams.size(), 1u);
  EXPECT_EQ(c.effective_default_upstream, "eu");
}

TEST(ConfigValidate, MixedListenComesFromTheFirstKeyPresent) {
  struct Case {
    std::string keys;
    std::string address;
  };
  const Case cases[] = {
      {"", "127.0.0.1:1080"},
      {"http_proxy_listen = \"127.0.0.1:3128\"\n", "127.0.0.1:3128"},
      {"socks5_listen = \"[::1]:1081\"\nhttp_proxy_listen = \"127.0.0.1:3128\"\n", "[::1]:1081"},
      {"mixed_listen = \"0.0.0.0:7890\"\nsocks5_listen = \"[::1]:1081\"\n", "0.0.0.0:7890"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.keys);
    auto c = load(k.keys + upstream("eu"));
    std::vector<std::string> warnings;
    ASSERT_TRUE(validate_config(c, warnings));
    EXPECT_EQ(c.effective_mixed_listen.to_string(), k.address);
  }
}

TEST(ConfigValidate, WarningsBeforeAFailureAreKept) {
  auto c = load("socks5_listen = \"127.0.0.1:1081\"\nsni = \"n\"\nuuid = \"u\"\n");
  std::vector<std::string> warnings;
  auto r = validate_config(c, warnings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "legacy config: `server` is required when sni/uuid are set");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("warn: `socks5_listen` is deprecated", 0), 0u);
  EXPECT_EQ(warnings[1].rfind("warn: top-level `server`", 0), 0u);
}

TEST(ConfigValidate, IdsCompareExactly) {
  auto c = load("default_upstream = \"EU\"\n" + upstream("eu") + upstream("EU"));
  std::vector<std::string> warnings;
  ASSERT_TRUE(validate_config(c, warnings));
  EXPECT_EQ(c.effective_default_upstream, "EU");
}

TEST(ConfigValidate, RealityKeyAcceptsBothLetterCases) {
  auto c = load(upstream("eu") +
                "mode = \"reality\"\nmasquerade_domain = \"www.example.org\"\n"
                "reality_public_key = \"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff\"\n"
                "reality_require_binding = true\n");
  std::vector<std::string> warnings;
  EXPECT_TRUE(validate_config(c, warnings));
  EXPECT_TRUE(warnings.empty());  // a bound reality signal authenticates the server
}

TEST(ConfigValidate, RealityWithoutBindingIsFlagged) {
  auto c = load(upstream("eu") +
                "mode = \"reality\"\nmasquerade_domain = \"www.example.org\"\n"
                "reality_public_key = \"" +
                std::string(64, 'a') + "\"\n");
  std::vector<std::string> warnings;
  EXPECT_TRUE(validate_config(c, warnings));
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "warn: upstream `eu`: reality signal not bound to the server's key share; an attacker on the "
                          "path could impersonate the server (set reality_require_binding = true when the server "
                          "supports it)"});
}

TEST(NormaliseGameValues, ZeroIsReadAsOne) {
  ClientConfig c;
  c.game_p2p_no_reply_packets = 0;
  c.game_p2p_no_reply_timeout_ms = 0;
  c.game_p2p_suppress_ttl_secs = 0;
  normalise_game_values(c);
  EXPECT_EQ(c.game_p2p_no_reply_packets, 1u);
  EXPECT_EQ(c.game_p2p_no_reply_timeout, std::chrono::milliseconds(1));
  EXPECT_EQ(c.game_p2p_suppress_ttl, std::chrono::seconds(1));

  c.game_p2p_no_reply_timeout_ms = 2500;
  c.game_p2p_suppress_ttl_secs = 60;
  normalise_game_values(c);
  EXPECT_EQ(c.game_p2p_no_reply_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(c.game_p2p_suppress_ttl, std::chrono::seconds(60));
}

TEST(ParseTunAddress, AddressWithOptionalPrefix) {
  struct Case {
    const char* text;
    bool ok;
    std::uint8_t prefix_len;
  };
  const Case cases[] = {
      {"10.7.0.2/24", true, 24},
      {"10.7.0.2", true, 32},
      {"10.7.0.2/0", true, 0},
      {"10.7.0.2/32", true, 32},
      {"10.7.0.2/33", false, 0},
      {"10.7.0.2/", false, 0},
      {"10.7.0.2/024", false, 0},
      {"10.7.0/24", false, 0},
      {"fd00::2/64", false, 0},
      {"tun0", false, 0},
      {"", false, 0},
      {"10.7.0.2/2x", false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto a = parse_tun_address(k.text);
    ASSERT_EQ(a.has_value(), k.ok);
    if (k.ok) {
      EXPECT_EQ(a->prefix_len, k.prefix_len);
      EXPECT_EQ(a->address, (Ipv4{{10, 7, 0, 2}}));
    }
  }
}

}  // namespace
}  // namespace vrax::config

namespace vrax::config {
namespace {

TEST(DeployedExample, LoadsAndPassesEveryCheck) {
  const auto file = read_file(std::string(VRAX_SOURCE_DIR) + "/deploy/vrax-client.toml");
  ASSERT_TRUE(file);
  const std::string& text = *file;
  auto c = load(text);
  std::vector<std::string> warnings;
  auto ok = validate_config(c, warnings);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_EQ(c.effective_mixed_listen.to_string(), "127.0.0.1:1080");
}

}  // namespace
}  // namespace vrax::config
