/*
 * Runs table cases through marathon_profile and flow_flags and compares the chosen policy or the
 * flags with fixed expectations. A flow is a target, a port and an optional process name, and the
 * settings come from a ClientConfig by way of GameSettings::from_config. The first two tests cover
 * the profile alone, with the game configured and without it. The FlowFlags tests then cover how
 * process names, the profile, the dispatcher's verdict and the config switch combine.
 */
#include "vrax-routing/game/marathon_profile.hpp"

#include <gtest/gtest.h>

#include "vrax-routing/game/flow_flags.hpp"

namespace {

using namespace vrax;
using namespace vrax::game;

TargetAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4{{a, b, c, d}}; }
TargetAddress name(std::string n) { return Domain{std::move(n)}; }

// Sets nothing but the process names, so every other setting keeps its ClientConfig default.
// Whether the Marathon profile applies therefore depends on this list alone.
GameSettings settings_with(std::vector<std::string> process_names) {
  config::ClientConfig c;
  c.tanquil_process_names = std::move(process_names);
  return GameSettings::from_config(c);
}

// The four policies share the decision NativeUdp and differ only in their reason. Comparing whole
// policies therefore shows which rule matched, not merely that one did.
constexpr GamePolicy profile_native{GameDecision::NativeUdp, GameReason::MarathonProfileNativeUdp};
constexpr GamePolicy qos_native{GameDecision::NativeUdp, GameReason::MarathonQosNativeUdp};
constexpr GamePolicy valve_native{GameDecision::NativeUdp, GameReason::ValveRelayNativeUdp};
constexpr GamePolicy fallback_native{GameDecision::NativeUdp, GameReason::MarathonNativeUdpFallback};

TEST(MarathonProfile, FirstMatchWins) {
  // This name is not the one configured below, yet the game cases expect the fallback, so
  // recognising the game takes more than looking the process up in the configured list.
  const std::optional<std::string> game = "Marathon.exe";
  const std::optional<std::string> browser = "browser.exe";
  struct Case {
    const char* what;
    GameFlow flow;
    std::optional<GamePolicy> expected;
  };
  const Case cases[] = {
      {"server network and port", {v4(35, 217, 10, 20), 50002, browser}, profile_native},
      {"server network, port 50005", {v4(35, 217, 10, 20), 50005, browser}, std::nullopt},
      {"server network, port 50005, from the game", {v4(35, 217, 10, 20), 50005, game}, fallback_native},
      {"PlayFab beacon", {name("qos-beacon.northeurope.cloudapp.azure.com"), 3075, std::nullopt}, qos_native},
      {"Valve relay", {v4(146, 66, 155, 1), 27015, std::nullopt}, valve_native},
      {"Valve relay on 443", {v4(146, 66, 155, 1), 443, std::nullopt}, std::nullopt},
      {"Valve relay from the game wins over the fallback", {v4(155, 133, 2, 2), 27020, game}, valve_native},
      {"game on 7000", {v4(8, 8, 8, 8), 7000, game}, fallback_native},
      {"game on 1024", {v4(8, 8, 8, 8), 1024, game}, fallback_native},
      {"game on 1023", {v4(8, 8, 8, 8), 1023, game}, std::nullopt},
      {"game on 500", {v4(8, 8, 8, 8), 500, game}, std::nullopt},
      {"game on 1900", {v4(8, 8, 8, 8), 1900, game}, std::nullopt},
      {"game on 5353", {v4(8, 8, 8, 8), 5353, game}, std::nullopt},
      {"game to a private address", {v4(192, 168, 1, 20), 7000, game}, std::nullopt},
      {"game to a fake IP", {v4(198, 19, 0, 1), 7000, game}, std::nullopt},
      {"game just past the fake-IP range", {v4(198, 20, 0, 1), 7000, game}, fallback_native},
      {"game to a public name", {name("match.example.com"), 7000, game}, fallback_native},
      {"game to a .local name", {name("nas.LOCAL."), 7000, game}, std::nullopt},
      {"game to a .home name", {name("router.home"), 7000, game}, std::nullopt},
      {"another process", {v4(8, 8, 8, 8), 7000, browser}, std::nullopt},
      {"no process known", {v4(8, 8, 8, 8), 7000, std::nullopt}, std::nullopt},
  };
  const auto settings = settings_with({"MARATHON-WIN64-SHIPPING.exe"});
  // Every case depends on this flag. Stopping here keeps the cases that expect no policy from
  // passing merely because the profile is off.
  ASSERT_TRUE(settings.marathon_configured);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(marathon_profile(c.flow, settings), c.expected);
  }
}

// The relay and server flows match in the table above without help from a process name. Here they
// must give nothing, and so must marathon.exe itself, because the list holds only game.exe.
TEST(MarathonProfile, NoneWithoutTheGameConfigured) {
  const auto settings = settings_with({"game.exe"});
  EXPECT_EQ(marathon_profile({v4(146, 66, 155, 1), 27015, std::nullopt}, settings), std::nullopt);
  EXPECT_EQ(marathon_profile({v4(35, 217, 10, 20), 50002, std::nullopt}, settings), std::nullopt);
  EXPECT_EQ(marathon_profile({v4(8, 8, 8, 8), 7000, "marathon.exe"}, settings), std::nullopt);
}

TEST(FlowFlags, OptInAndRealtimeOverTunnel) {
  config::ClientConfig c;
  c.tanquil_process_names = {"Game.exe"};
  c.game_realtime_udp_over_tunnel = true;
  const auto settings = GameSettings::from_config(c);

  // The list says Game.exe and the flow says game.EXE, so process names compare without regard to
  // case. The last argument is the P2P dispatcher's verdict, false here so that only the name can
  // opt the flow in.
  auto f = flow_flags({v4(8, 8, 8, 8), 9000, "game.EXE"}, settings, false);
  EXPECT_TRUE(f.game_process);
  EXPECT_TRUE(f.tanquil_opt_in);
  EXPECT_TRUE(f.realtime_over_tunnel);
  EXPECT_FALSE(f.discord_process);
  EXPECT_FALSE(f.marathon_profile);

  // Discord is recognised although it is not in the configured list, but that gives neither the
  // opt-in nor realtime over the tunnel.
  f = flow_flags({v4(8, 8, 8, 8), 9000, "Discord.exe"}, settings, false);
  EXPECT_TRUE(f.discord_process);
  EXPECT_FALSE(f.tanquil_opt_in);
  EXPECT_FALSE(f.realtime_over_tunnel);

  // The P2P dispatcher's verdict makes an unknown process a game.
  EXPECT_TRUE(flow_flags({v4(8, 8, 8, 8), 9000, std::nullopt}, settings, true).tanquil_opt_in);
  // A game service target opts in by itself.
  EXPECT_TRUE(flow_flags({v4(155, 133, 1, 1), 27015, std::nullopt}, settings, false).tanquil_opt_in);

  // Builds new settings with the switch off. The process still matches, so this shows that
  // realtime over the tunnel needs the switch as well as a matching flow.
  c.game_realtime_udp_over_tunnel = false;
  EXPECT_FALSE(
      flow_flags({v4(8, 8, 8, 8), 9000, "game.exe"}, GameSettings::from_config(c), false).realtime_over_tunnel);
}

TEST(FlowFlags, MarathonProfileAloneCarriesRealtimeOverTunnel) {
  config::ClientConfig c;
  c.tanquil_process_names = {"marathon.exe"};
  c.game_realtime_udp_over_tunnel = true;  // realtime native UDP off: not a Marathon server
  // With no process name and a false verdict nothing opts the flow in. The address and port still
  // match the server rule, and that match alone is enough for realtime over the tunnel while the
  // switch is on.
  const auto f = flow_flags({v4(35, 217, 10, 20), 50002, std::nullopt}, GameSettings::from_config(c), false);
  EXPECT_FALSE(f.tanquil_opt_in);
  EXPECT_EQ(f.marathon_profile, profile_native);
  EXPECT_TRUE(f.realtime_over_tunnel);
}

}  // namespace
