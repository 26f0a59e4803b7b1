/*
 * Checks the yes-or-no rules that sort a UDP target by address or name, port, payload and
 * settings. Most rules run through one table: each row names a predicate, and `evaluate` calls the
 * matching function with the arguments it takes. The table uses a single configuration with the
 * game listed and both switches on. Separate tests then change one part of that configuration at a
 * time to show which answers depend on it. Process names and the text of the refusal line are
 * checked at the end.
 */
#include "vrax-routing/game/game_predicates.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "vrax-routing/game/game_policy.hpp"

namespace {

using namespace vrax;
using namespace vrax::game;
using support::hex;

TargetAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4{{a, b, c, d}}; }
// Makes a target that is a name even if the text looks like an IP address, which one Marathon row
// relies on.
TargetAddress name(std::string n) { return Domain{std::move(n)}; }

const auto stun_binding = hex("0001 0000 2112a442 000102030405060708090a0b");
const auto dtls_hello = hex("16 fefd 0000 0000 0000 0000 0001");
const auto quic_initial = hex("c3 00000001 08 0102030405060708 00 0041 e0 0000000000000000");

config::ClientConfig marathon_config() {
  config::ClientConfig c;
  // Mixed case on purpose: the settings have to match this entry without regard to case for the
  // Marathon rows to pass.
  c.tanquil_process_names = {"Marathon-Win64-Shipping.EXE"};
  c.native_udp_game_realtime_enabled = true;
  c.block_udp_443_quic = true;
  return c;
}

// Gives the table a value to name a function by, since the functions differ in their parameters
// and cannot share one pointer type.
enum class Predicate {
  Private,
  Public,
  Steam,
  GameService,
  PublicGamePort,
  PlayFab,
  Realtime,
  Udp443Drop,
  MarathonServer
};

// The payload matters only to the Realtime and Udp443Drop rows, and the settings only to
// Udp443Drop and MarathonServer. The other predicates ignore what a row gives there.
bool evaluate(Predicate p, const TargetAddress& t, std::uint16_t port, ByteSpan payload, const GameSettings& s) {
  switch (p) {
    case Predicate::Private: return is_private_target(t);
    case Predicate::Public: return is_public_target(t);
    case Predicate::Steam: return is_steam_target(t, port);
    case Predicate::GameService: return is_game_service_target(t, port);
    case Predicate::PublicGamePort: return is_public_game_port_target(t, port);
    case Predicate::PlayFab: return is_playfab_server(t, port);
    case Predicate::Realtime: return is_realtime(t, port, payload);
    case Predicate::Udp443Drop: return is_generic_udp443_drop(t, port, payload, s);
    case Predicate::MarathonServer: return is_marathon_server(t, port, s);
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new predicate lacks its case.
  return false;
}

// Each row runs with Marathon configured, realtime game UDP on and QUIC
// blocking on.
TEST(GamePredicates, Table) {
  struct Case {
    const char* what;
    Predicate predicate;
    TargetAddress target;
    std::uint16_t port;
    // Left empty in rows whose result does not depend on the content.
    Bytes payload;
    bool expected;
  };
  const Case cases[] = {
      {"0.0.0.0", Predicate::Private, v4(0, 0, 0, 0), 1, {}, true},
      {"10/8", Predicate::Private, v4(10, 1, 2, 3), 1, {}, true},
      {"loopback", Predicate::Private, v4(127, 9, 9, 9), 1, {}, true},
      {"shared address space 100.64/10", Predicate::Private, v4(100, 127, 255, 255), 1, {}, true},
      {"just above 100.64/10", Predicate::Private, v4(100, 128, 0, 0), 1, {}, false},
      {"172.16/12 upper end", Predicate::Private, v4(172, 31, 255, 255), 1, {}, true},
      {"172.32 is public", Predicate::Private, v4(172, 32, 0, 0), 1, {}, false},
      {"192.168/16", Predicate::Private, v4(192, 168, 1, 1), 1, {}, true},
      {"link local", Predicate::Private, v4(169, 254, 0, 1), 1, {}, true},
      {"multicast", Predicate::Private, v4(239, 255, 255, 250), 1, {}, true},
      {"broadcast", Predicate::Private, v4(255, 255, 255, 255), 1, {}, true},
      {"240/4 below broadcast", Predicate::Private, v4(255, 255, 255, 254), 1, {}, false},
      {"a name is never private", Predicate::Private, name("printer.local"), 1, {}, false},
      {"a name is public", Predicate::Public, name("printer.local"), 1, {}, true},
      {"public address", Predicate::Public, v4(8, 8, 8, 8), 1, {}, true},
      {"private address", Predicate::Public, v4(192, 168, 0, 1), 1, {}, false},
      {"IPv6 is not public", Predicate::Public, Ipv6{}, 1, {}, false},

      {"Valve relay on 27015", Predicate::Steam, v4(146, 66, 155, 1), 27015, {}, true},
      {"Valve relay on 443", Predicate::Steam, v4(146, 66, 155, 1), 443, {}, false},
      {"just outside 146.66.152/21", Predicate::Steam, v4(146, 66, 160, 1), 27015, {}, false},
      {"205.196.6/24 on the last Steam port", Predicate::Steam, v4(205, 196, 6, 7), 27200, {}, true},
      {"Steam domain on 27000", Predicate::Steam, name("cm.Steampowered.com."), 27000, {}, true},
      {"Steam domain on 27201", Predicate::Steam, name("steampowered.com"), 27201, {}, false},
      {"Steam target is a game service", Predicate::GameService, v4(155, 133, 1, 1), 27050, {}, true},
      {"Epic domain on a game port", Predicate::GameService, name("fortnite.epicgames.com"), 7779, {}, true},
      {"Epic domain off the game ports", Predicate::GameService, name("epicgames.com"), 7785, {}, false},
      {"Epic domain on a Steam port", Predicate::GameService, name("epicgames.dev"), 27015, {}, true},
      {"Valve relay on a non-Steam game port", Predicate::GameService, v4(155, 133, 1, 1), 3074, {}, false},
      {"public address on 15050", Predicate::PublicGamePort, v4(8, 8, 4, 4), 15050, {}, true},
      {"private address on 3074", Predicate::PublicGamePort, v4(10, 0, 0, 1), 3074, {}, false},
      {"public address on 15051", Predicate::PublicGamePort, v4(8, 8, 4, 4), 15051, {}, false},

      {"QoS beacon on 3075", Predicate::PlayFab, name("qos-beacon.westeurope.cloudapp.azure.com"), 3075, {}, true},
      {"QoS beacon on 3074", Predicate::PlayFab, name("qos-beacon.westeurope.cloudapp.azure.com"), 3074, {}, false},
      {"QoS prefix without its dot", Predicate::PlayFab, name("qos-beacon1.cloudapp.azure.com"), 3075, {}, false},
      {"game server on 30000", Predicate::PlayFab, name("PLAYFAB-4711.cloudapp.azure.com"), 30000, {}, true},
      {"game server on 31999", Predicate::PlayFab, name("playfab-x.eastus.cloudapp.azure.com."), 31999, {}, true},
      {"game server on 32000", Predicate::PlayFab, name("playfab-x.cloudapp.azure.com"), 32000, {}, false},
      {"game server prefix on the beacon port",
       Predicate::PlayFab,
       name("playfab-x.cloudapp.azure.com"),
       3075,
       {},
       false},
      {"prefix outside the cloud suffix", Predicate::PlayFab, name("playfab-x.example.com"), 30000, {}, false},
      {"suffix glued to a label", Predicate::PlayFab, name("playfab-xcloudapp.azure.com"), 30000, {}, false},
      {"an address is no PlayFab name", Predicate::PlayFab, v4(35, 217, 1, 1), 30000, {}, false},

      {"voice port", Predicate::Realtime, v4(8, 8, 8, 8), 3479, {}, true},
      {"Discord domain on any port", Predicate::Realtime, name("media.discord.gg"), 50000, {}, true},
      {"STUN to 443", Predicate::Realtime, v4(8, 8, 8, 8), 443, stun_binding, true},
      {"DTLS to 443", Predicate::Realtime, v4(8, 8, 8, 8), 443, dtls_hello, true},
      {"DTLS to another port", Predicate::Realtime, v4(8, 8, 8, 8), 9000, dtls_hello, false},
      {"STUN to another port", Predicate::Realtime, v4(8, 8, 8, 8), 9000, stun_binding, true},
      {"QUIC initial to 443", Predicate::Realtime, v4(8, 8, 8, 8), 443, quic_initial, false},
      {"game service target", Predicate::Realtime, v4(162, 254, 199, 1), 27015, {}, true},

      {"QUIC initial to 443 is dropped", Predicate::Udp443Drop, v4(8, 8, 8, 8), 443, quic_initial, true},
      {"STUN to 443 is kept", Predicate::Udp443Drop, v4(8, 8, 8, 8), 443, stun_binding, false},
      {"DTLS to 443 is kept", Predicate::Udp443Drop, v4(8, 8, 8, 8), 443, dtls_hello, false},
      {"Discord on 443 is kept", Predicate::Udp443Drop, name("discord.media"), 443, quic_initial, false},
      {"QUIC to 8443 is not the 443 rule", Predicate::Udp443Drop, v4(8, 8, 8, 8), 8443, quic_initial, false},

      {"35.217.10.20:50002", Predicate::MarathonServer, v4(35, 217, 10, 20), 50002, {}, true},
      {"35.217.10.20:50005", Predicate::MarathonServer, v4(35, 217, 10, 20), 50005, {}, false},
      {"104.29.0.1:50001", Predicate::MarathonServer, v4(104, 29, 0, 1), 50001, {}, true},
      {"35.218.0.1:50002", Predicate::MarathonServer, v4(35, 218, 0, 1), 50002, {}, false},
      {"PlayFab game server", Predicate::MarathonServer, name("playfab-1.cloudapp.azure.com"), 30500, {}, true},
      {"a name in no list", Predicate::MarathonServer, name("35.217.10.20"), 50002, {}, false},
  };
  // Built once, as no row changes the configuration.
  const auto settings = GameSettings::from_config(marathon_config());
  for (const auto& c : cases) {
    // Adds the row's description to a failure message, which would otherwise not tell which row
    // failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(evaluate(c.predicate, c.target, c.port, c.payload, settings), c.expected);
  }
}

TEST(GamePredicates, MarathonServerNeedsTheGameConfiguredAndRealtimeOn) {
  const auto server = v4(35, 217, 10, 20);
  auto config = marathon_config();
  // One matching entry is enough, whatever its case and whatever else is in the list.
  config.tanquil_process_names = {"MARATHON.exe", "other.exe"};
  EXPECT_TRUE(GameSettings::from_config(config).marathon_configured);  // names compare in lower case
  EXPECT_TRUE(is_marathon_server(server, 50002, GameSettings::from_config(config)));

  // Only the switch changes here, so the refusal must come from it: the names still include the
  // game.
  config.native_udp_game_realtime_enabled = false;
  EXPECT_FALSE(is_marathon_server(server, 50002, GameSettings::from_config(config)));

  // Switched back on, so that the names are the only reason left for the answer to be no.
  config.native_udp_game_realtime_enabled = true;
  // An entry without ".exe" does not count as the game: the whole file name is compared, not its
  // beginning.
  config.tanquil_process_names = {"marathon", "game.exe"};
  EXPECT_FALSE(GameSettings::from_config(config).marathon_configured);
  EXPECT_FALSE(is_marathon_server(server, 50002, GameSettings::from_config(config)));
}

TEST(GamePredicates, Udp443DropOnlyWhenQuicBlockingIsOn) {
  auto config = marathon_config();
  config.block_udp_443_quic = false;
  // The table drops the same address, port and payload while blocking is on, so the switch alone
  // makes the difference.
  EXPECT_FALSE(is_generic_udp443_drop(v4(8, 8, 8, 8), 443, quic_initial, GameSettings::from_config(config)));
}

TEST(GamePredicates, ProcessNames) {
  const auto settings = GameSettings::from_config(marathon_config());
  EXPECT_TRUE(is_discord_process("Discord.exe"));
  EXPECT_TRUE(is_discord_process("discordptb.EXE"));
  // The ".exe" ending is required, and the next line shows that a name merely ending in
  // "discord.exe" is not accepted either.
  EXPECT_FALSE(is_discord_process("discord"));
  EXPECT_FALSE(is_discord_process("mydiscord.exe"));
  EXPECT_TRUE(is_marathon_executable("MarathonEAC.exe"));
  EXPECT_FALSE(is_marathon_executable("marathon-win64-shipping"));
  // This rule asks the configured list, where the name is written with capitals, while the
  // executable check above takes no settings.
  EXPECT_TRUE(is_game_process("marathon-win64-shipping.exe", settings));
  EXPECT_FALSE(is_game_process("marathon.exe", settings));  // executable of the game, not configured
}

TEST(GamePolicy, RefusalLine) {
  // The whole line is compared, so a change of wording or punctuation shows here. The target is
  // printed just as it was passed in.
  EXPECT_EQ(tanquil_unavailable_line("35.217.10.20:50002", marathon_legacy_udp_refusal),
            "Tanquil UDP unavailable for 35.217.10.20:50002; legacy UDP_ASSOCIATE fallback is forbidden to avoid "
            "high ping (Marathon realtime UDP must not use legacy UDP_ASSOCIATE)");
}

}  // namespace
