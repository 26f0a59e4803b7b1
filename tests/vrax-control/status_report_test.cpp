/*
 * Builds status reports from a client configuration and a fake view of upstream state, and checks
 * the derived fields. Static facts such as the order and TLS mode come from the configuration,
 * while warm connections and last errors are looked up by upstream id. The two text helpers, for
 * round-trip times and for the upstream fingerprint, are also tested alone.
 */
#include "vrax-control/status/status_report.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace vrax;

// Stands in for live upstream state: a test fills the two maps, and an id that is absent reads as
// 0 connections and no error. std::less<> lets find() take a string_view without building a
// string.
class FakeUpstreams : public control::UpstreamStateView {
 public:
  std::map<std::string, std::uint64_t, std::less<>> warm;
  std::map<std::string, std::string, std::less<>> errors;
  std::uint64_t try_warm_connections(std::string_view id) const override {
    auto it = warm.find(id);
    return it == warm.end() ? 0 : it->second;
  }
  std::optional<std::string> try_last_error(std::string_view id) const override {
    auto it = errors.find(id);
    if (it == errors.end()) return std::nullopt;
    return it->second;
  }
};

TEST(StatusReport, RttIsRoundedToWholeMilliseconds) {
  EXPECT_EQ(control::rtt_text(12.6), "rtt 13 ms");
  EXPECT_EQ(control::rtt_text(12.4), "rtt 12 ms");
  // A half rounds up; rounding to even would give 0 here.
  EXPECT_EQ(control::rtt_text(0.5), "rtt 1 ms");
}

// The result is the first 16 of the hash's 64 hex digits, which is 8 bytes.
TEST(StatusReport, FingerprintIsSha256OfTheUuidTextAsWritten) {
  // SHA-256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(control::active_upstream_id("abc"), "ba7816bf8f01cfea");
  // The same UUID with and without dashes gives two fingerprints, so the text is not normalized
  // before hashing.
  EXPECT_NE(control::active_upstream_id("00112233-4455-6677-8899-aabbccddeeff"),
            control::active_upstream_id("00112233445566778899aabbccddeeff"));
}

TEST(StatusReport, UpstreamsInListOrderWithTheirState) {
  config::ClientConfig cfg;
  config::UpstreamConfig first;
  first.id = "default";
  first.server = "192.0.2.7";
  first.uuid = "abc";
  config::UpstreamConfig second;
  second.id = "eu";
  second.server = "eu.example:8443";
  second.uuid = "x";
  second.mode = "reality";
  cfg.upstreams = {first, second};
  cfg.effective_default_upstream = "default";
  FakeUpstreams ups;
  // State is set for "eu" alone, so "default" shows what an upstream without entries reports.
  ups.warm["eu"] = 3;
  ups.errors["eu"] = "circuit breaker open";

  control::StatusInputs in;
  // The inputs keep a pointer to cfg, so the edits made to it further down reach the second report
  // without setting this again.
  in.config = &cfg;
  in.default_action = "proxy(default)";
  in.upstreams = &ups;
  auto s = control::build_status_report(in);
  ASSERT_EQ(s.upstreams.size(), 2u);
  EXPECT_EQ(s.upstreams[0].tls_mode, "standard");
  EXPECT_EQ(s.upstreams[0].warm_connections, 0u);
  EXPECT_FALSE(s.upstreams[0].last_error);
  EXPECT_EQ(s.upstreams[1].tls_mode, "reality");
  EXPECT_EQ(s.upstreams[1].warm_connections, 3u);
  EXPECT_EQ(s.upstreams[1].last_error, "circuit breaker open");
  EXPECT_EQ(s.active_upstream_id, "ba7816bf8f01cfea");
  EXPECT_EQ(s.mode, "proxy");
  EXPECT_FALSE(s.tanquil_warning);

  in.game_udp_refusals = 1;
  cfg.tun = config::TunConfig{};
  cfg.tun->enabled = true;
  // No upstream has this id, so there is no UUID to hash and the fingerprint stays empty.
  cfg.effective_default_upstream = "missing";
  s = control::build_status_report(in);
  EXPECT_EQ(s.mode, "tun");
  EXPECT_FALSE(s.active_upstream_id);
  EXPECT_EQ(s.tanquil_warning,
            "Tanquil UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.");
}

}  // namespace
