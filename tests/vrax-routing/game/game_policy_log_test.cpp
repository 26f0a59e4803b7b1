/*
 * Checks the text of the game policy log line and the rule that limits how often the same line is
 * written. `admit` answers whether a line may be written now and remembers it by app, target,
 * decision and reason. The tests pass in the time themselves, so the ten-second window is checked
 * without waiting. The last tests cover how old lines are forgotten and how many are kept.
 */
#include "vrax-routing/game/game_policy_log.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vrax::game;
using namespace std::chrono_literals;

constexpr GamePolicy native{GameDecision::NativeUdp, GameReason::MarathonProfileNativeUdp};
// A fixed starting point; each test counts its times from here.
const GamePolicyLog::Clock::time_point t0{};

TEST(GamePolicyLog, LineText) {
  EXPECT_EQ(game_policy_line("marathon.exe", "35.217.10.20:50002", native, true),
            "game_policy app=marathon.exe target=35.217.10.20:50002 decision=NATIVE_UDP "
            "reason=marathon_profile_native_udp policy_version=tanquil_reliable_udp_proxy_v22 "
            "build_id=2026-06-02-tanquil-reliable-udp-v35 native_udp_game_realtime_enabled=true");
  // An empty app name is written as "unknown".
  EXPECT_EQ(game_policy_line("", "8.8.8.8:443", {GameDecision::Drop, GameReason::LegacyForbidden}, false),
            "game_policy app=unknown target=8.8.8.8:443 decision=DROP reason=legacy_forbidden "
            "policy_version=tanquil_reliable_udp_proxy_v22 build_id=2026-06-02-tanquil-reliable-udp-v35 "
            "native_udp_game_realtime_enabled=false");
}

// These texts end up in the log line, so a renamed value shows here as a failure.
TEST(GamePolicyLog, TextsOfEveryDecisionAndReason) {
  const std::pair<GameReason, std::string_view> reasons[] = {
      {GameReason::MarathonQosNativeUdp, "marathon_qos_native_udp"},
      {GameReason::MarathonProfileNativeUdp, "marathon_profile_native_udp"},
      {GameReason::ValveRelayNativeUdp, "valve_relay_native_udp"},
      {GameReason::MarathonNativeUdpFallback, "marathon_native_udp_fallback"},
      {GameReason::RouteBlock, "route_block"},
      {GameReason::LegacyForbidden, "legacy_forbidden"},
      {GameReason::DirectEgressUnavailable, "direct_egress_unavailable"},
      {GameReason::NativeUdpDisabled, "native_udp_disabled"},
      {GameReason::NativeUdpUnavailable, "native_udp_unavailable"},
  };
  for (const auto& [reason, text] : reasons) EXPECT_EQ(to_text(reason), text);
  EXPECT_EQ(to_text(GameDecision::NativeUdp), "NATIVE_UDP");
  EXPECT_EQ(to_text(GameDecision::Direct), "DIRECT");
  EXPECT_EQ(to_text(GameDecision::Drop), "DROP");
}

TEST(GamePolicyLog, SameLineOnceEveryTenSeconds) {
  GamePolicyLog log;
  const auto target = "35.217.10.20:50002";
  EXPECT_TRUE(log.admit("marathon.exe", target, native, true, t0));
  // At 9.999 s the line is still held back. This refusal does not restart the window, or the call
  // at 10 s below would be refused as well.
  EXPECT_FALSE(log.admit("marathon.exe", target, native, true, t0 + 9999ms));
  // The realtime switch is not part of the key.
  EXPECT_FALSE(log.admit("marathon.exe", target, native, false, t0 + 1s));
  // Any other key field makes a new line.
  EXPECT_TRUE(log.admit("other.exe", target, native, true, t0 + 1s));
  EXPECT_TRUE(log.admit("marathon.exe", "35.217.10.20:50003", native, true, t0 + 1s));
  EXPECT_TRUE(
      log.admit("marathon.exe", target, {GameDecision::Drop, GameReason::MarathonProfileNativeUdp}, true, t0 + 1s));
  EXPECT_TRUE(
      log.admit("marathon.exe", target, {GameDecision::NativeUdp, GameReason::MarathonQosNativeUdp}, true, t0 + 1s));
  // An unknown app and "unknown" are the same app.
  EXPECT_TRUE(log.admit("", target, native, true, t0 + 1s));
  EXPECT_FALSE(log.admit("unknown", target, native, true, t0 + 2s));

  // The window runs from the last line admitted: this one at 10 s starts a new window, so 19 s is
  // refused and 20 s is admitted.
  EXPECT_TRUE(log.admit("marathon.exe", target, native, true, t0 + 10s));
  EXPECT_FALSE(log.admit("marathon.exe", target, native, true, t0 + 19s));
  EXPECT_TRUE(log.admit("marathon.exe", target, native, true, t0 + 20s));
}

TEST(GamePolicyLog, ForgetsLinesOlderThanTheWindow) {
  GamePolicyLog log;
  // Ports 1000 to 1099 give 100 different lines, all at time zero; the one at 5 s makes 101.
  for (int i = 0; i < 100; ++i) log.admit("a.exe", "8.8.8.8:" + std::to_string(1000 + i), native, true, t0);
  log.admit("a.exe", "8.8.8.8:2000", native, true, t0 + 5s);
  EXPECT_EQ(log.remembered(), 101u);
  // At 10 s the first 100 lines have reached the window's age and are dropped. The line from 5 s
  // and this new one remain, which makes 2.
  log.admit("a.exe", "8.8.8.8:3000", native, true, t0 + 10s);
  EXPECT_EQ(log.remembered(), 2u);
  // Still refused, since the line from 5 s is only 9 s old: forgetting removes expired lines and
  // leaves live ones alone.
  EXPECT_FALSE(log.admit("a.exe", "8.8.8.8:2000", native, true, t0 + 14s));
}

TEST(GamePolicyLog, AFloodOfDistinctTargetsStaysBounded) {
  GamePolicyLog log;
  std::size_t written = 0;
  // All lines carry the same time, so none can expire, and only the size limit can keep the count
  // down.
  for (std::size_t i = 0; i < GamePolicyLog::max_remembered + 100; ++i)
    if (log.admit("a.exe", "target-" + std::to_string(i), native, true, t0)) ++written;
  EXPECT_EQ(written, GamePolicyLog::max_remembered + 100);  // nothing is lost, only not remembered
  EXPECT_EQ(log.remembered(), GamePolicyLog::max_remembered);
}

}  // namespace
