/*
 * Checks the Linux route layer from text to process. CIDR strings and saved `ip route` listings go
 * through the pure parsers as tables of input and expected result. The route commands run against
 * a fake runner that stores each argument vector as one line, so the exact command text, its order
 * and the handling of errors are tested without touching the machine's routes. The real runner is
 * tried on small shell programs, where exit status, captured streams and start failures have to
 * come back in the right kind of error.
 */
#include "platform/route_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_runner.hpp"
#include "platform/linux/ip_route_output.hpp"

namespace tun_test {
namespace {

using namespace vrax::platform;
using vrax::Ipv4;

// Dereferences the parse result unchecked, so pass only literals that are valid IPv4 addresses.
Ipv4 ip(std::string_view text) { return *vrax::parse_ipv4(text); }

TEST(Cidr, SplitsAtTheFirstSlashAndChecksThePrefix) {
  struct Case {
    std::string text;
    std::string network;  // when it parses
    int prefix;
    std::string error;  // rendered, when it does not
  };
  // The text is cut at the first slash, so `a/b/24` leaves `b/24`, which is not a number. A
  // leading zero is still decimal: `08` gives 8. A value made only of digits but above 32 is
  // quoted back in the error as written, even when it is too large for a 64-bit integer, while an
  // empty, signed or mixed prefix gets the shorter message with no value in it.
  const std::vector<Case> cases{
      {"203.0.113.0/24", "203.0.113.0", 24, ""},
      {"0.0.0.0/0", "0.0.0.0", 0, ""},
      {"10.0.0.1/32", "10.0.0.1", 32, ""},
      {"10.0.0.0/08", "10.0.0.0", 8, ""},
      {"203.0.113.0", "", 0, "io: CIDR `203.0.113.0` is missing `/prefix`"},
      {"203.0.113.0/33", "", 0, "io: CIDR `203.0.113.0/33` has invalid prefix length 33 (max 32)"},
      {"1.2.3.0/99999999999999999999", "", 0,
       "io: CIDR `1.2.3.0/99999999999999999999` has invalid prefix length 99999999999999999999 (max 32)"},
      {"203.0.113.0/", "", 0, "io: CIDR `203.0.113.0/` has invalid prefix length"},
      {"203.0.113.0/2x", "", 0, "io: CIDR `203.0.113.0/2x` has invalid prefix length"},
      {"203.0.113.0/-1", "", 0, "io: CIDR `203.0.113.0/-1` has invalid prefix length"},
      {"a/b/24", "", 0, "io: CIDR `a/b/24` has invalid prefix length"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_cidr(c.text);
    // An empty error text marks a row that must parse. The asserts stop at the first row with the
    // wrong outcome, because reading the value or the error of the other state would be invalid.
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->network, c.network);
      EXPECT_EQ(parsed->prefix_len, c.prefix);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(to_string(parsed.error()), c.error);
    }
  }
}

// Records every argument vector and answers with a scripted result.
struct RecordingRunner {
  std::vector<std::string> lines;
  std::string output;
  std::optional<CommandError> fail_with;

  // The returned function keeps a pointer to this object, so the recorder has to outlive the
  // commands built on it and must not be moved meanwhile. The line is stored before the scripted
  // failure is returned, so a failed command still counts as run.
  CommandRunner runner() {
    return [this](const std::vector<std::string>& argv) -> std::expected<std::string, CommandError> {
      std::string line;
      // Arguments are joined with single spaces and no quoting, so the recorded line does not show
      // where one argument ends: `a b` as one argument looks like two.
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      lines.push_back(line);
      if (fail_with) return std::unexpected(*fail_with);
      return output;
    };
  }
};

TEST(IpRouteCommands, RunTheLinuxCommandLines) {
  RecordingRunner rec;
  auto commands = route_commands_with_runner(rec.runner());
  // The IPv6 server sits between two IPv4 ones, to show that the limit of two counts both families
  // together and keeps the given order.
  const std::vector<vrax::IpAddress> dns{*vrax::parse_ip_address("10.7.0.53"), *vrax::parse_ip_address("fd00::53"),
                                         *vrax::parse_ip_address("10.7.0.54")};
  EXPECT_TRUE(commands->replace_gateway_route("203.0.113.0/24", ip("192.0.2.1")));
  EXPECT_TRUE(commands->delete_gateway_route("203.0.113.0/24", "192.0.2.1"));
  EXPECT_TRUE(commands->replace_adapter_route("0.0.0.0/1", "vrax0"));
  EXPECT_TRUE(commands->delete_adapter_route("128.0.0.0/1", "vrax0"));
  // One call that yields two commands: the address is replaced first, then the link is brought up.
  // This is why nine calls leave ten lines.
  EXPECT_TRUE(commands->set_adapter_address("vrax0", ip("10.7.0.2"), 24));
  EXPECT_EQ(commands->set_dns_servers("vrax0", dns), DnsSetting::Applied);
  EXPECT_TRUE(commands->add_ipv6_blackhole("::/1"));
  EXPECT_TRUE(commands->delete_ipv6_blackhole("8000::/1"));
  EXPECT_TRUE(commands->add_gateway_route({ip("198.51.100.7"), 32, ip("192.0.2.1")}));
  const std::vector<std::string> expected{
      "ip route replace 203.0.113.0/24 via 192.0.2.1 metric 1",
      "ip route del 203.0.113.0/24 via 192.0.2.1",
      "ip route replace 0.0.0.0/1 dev vrax0 metric 1",
      "ip route del 128.0.0.0/1 dev vrax0",
      "ip addr replace 10.7.0.2/24 dev vrax0",
      "ip link set vrax0 up",
      "resolvectl dns vrax0 10.7.0.53 fd00::53",  // only the first two
      "ip -6 route add blackhole ::/1",
      "ip -6 route del blackhole 8000::/1",
      "ip route replace 198.51.100.7/32 via 192.0.2.1 metric 1",
  };
  EXPECT_EQ(rec.lines, expected);
}

TEST(IpRouteCommands, ErrorsKeepTheirKind) {
  RecordingRunner rec;
  // The runner reads `fail_with` when a command runs, so changing the field later in the test also
  // affects these already built commands.
  auto commands = route_commands_with_runner(rec.runner());
  // A bad CIDR fails before any command runs.
  const auto bad = commands->replace_gateway_route("203.0.113.0", ip("192.0.2.1"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(to_string(bad.error()), "io: CIDR `203.0.113.0` is missing `/prefix`");
  EXPECT_TRUE(rec.lines.empty());

  // From here each command gets this same error, whatever its own arguments are. The rendered text
  // comes from the command stored in the error, not from the line just run.
  rec.fail_with = CommandError::failed("ip addr replace 10.7.0.2/24 dev nope", 1, "Cannot find device \"nope\"");
  const auto failed = commands->set_adapter_address("nope", ip("10.7.0.2"), 24);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(to_string(failed.error()), "command failed (exit 1): ip addr replace 10.7.0.2/24 dev nope");
  EXPECT_EQ(rec.lines.size(), 1u);  // the link is not brought up after a failed address
  // The resolver's pinner shows the command's own words.
  EXPECT_EQ(commands->add_gateway_route({ip("198.51.100.7"), 32, ip("192.0.2.1")}).error(),
            "Cannot find device \"nope\"");

  // A program that cannot be started is an answer and not an error for these three calls: the DNS
  // setting reports that the tool is absent, the default route is empty and the stale list has no
  // entries.
  rec.fail_with = CommandError::io("No such file or directory (os error 2)",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(commands->set_dns_servers("vrax0", {}), DnsSetting::NoResolverTool);
  EXPECT_EQ(commands->discover_default_route(), std::nullopt);
  EXPECT_TRUE(commands->stale_half_default_routes(ip("10.7.0.2"), "vrax0").empty());
}

TEST(CommandRunner, CapturesOutputAndRendersFailures) {
  const auto run = system_command_runner();
  // The C++ literal hands `printf` a backslash and an `n`, which the program itself turns into a
  // newline. The fallback `?` makes a failed run show up as a plain mismatch.
  EXPECT_EQ(run({"printf", "a b\\n"}).value_or("?"), "a b\n");

  // With `sh -c`, the argument after the script becomes `$0`, so `x` changes nothing in the run
  // but must appear in the rendered command. The script writes `err` plus a newline to standard
  // error, and the stored text is expected without that newline.
  const auto failed = run({"sh", "-c", "echo out; echo err >&2; exit 3", "x"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, CommandError::Kind::CommandFailed);
  EXPECT_EQ(failed.error().exit_code, 3);
  EXPECT_EQ(failed.error().errors, "err");
  EXPECT_EQ(to_string(failed.error()), "command failed (exit 3): sh -c echo out; echo err >&2; exit 3 x");

  const auto missing = run({"vrax-no-such-program-here"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, CommandError::Kind::Io);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(to_string(missing.error()), "io: No such file or directory (os error 2)");

  // The explicit length 3 keeps the zero byte inside the string. A C argument string ends at its
  // first zero byte, so the program would see only `a`; the runner has to refuse with an Io error
  // instead.
  const auto nul = run({"printf", std::string("a\0b", 3)});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, CommandError::Kind::Io);

  // A large output on both streams at once never blocks the child.
  const auto big = run({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(big.has_value());
  // Only standard output is returned on success; the equally large standard error is not added to
  // it.
  EXPECT_EQ(big->size(), 300000u);
}

TEST(DefaultRouteOutput, TakesTheFirstUsableGateway) {
  struct Case {
    std::string output;
    std::optional<DefaultRoute> expected;
  };
  const std::vector<Case> cases{
      {"default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.5 metric 100\n",
       DefaultRoute{ip("192.168.1.1"), "eth0"}},
      {"default via 127.0.0.1 dev lo\ndefault via 0.0.0.0 dev eth1\ndefault via 10.0.0.1 dev wlan0 metric 600\n",
       DefaultRoute{ip("10.0.0.1"), "wlan0"}},
      {"default dev ppp0 scope link\ndefault via 10.1.1.1\n", DefaultRoute{ip("10.1.1.1"), ""}},
      {"default via 10.2.2.2 dev eth0\r\ndefault via 10.3.3.3 dev eth1\r\n", DefaultRoute{ip("10.2.2.2"), "eth0"}},
      {"  default   via\t10.4.4.4 dev   eth9", DefaultRoute{ip("10.4.4.4"), "eth9"}},
      {"default via fe80::1 dev eth0\n", std::nullopt},
      {"default via 10.0.0.256 dev eth0\n", std::nullopt},
      {"10.0.0.0/8 via 10.0.0.1 dev eth0\n", std::nullopt},
      {"default\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_default_route(c.output), c.expected) << c.output;
}

TEST(StaleRouteOutput, SelectsTheHalfDefaultsOfThisAdapter) {
  const std::string output =
      "default via 192.0.2.1 dev eth0\n"
      "0.0.0.0/1 dev vrax0 scope link metric 1\n"
      "0.0.0.0/1 dev vrax0 scope link metric 5\n"        // a duplicate pair: kept once
      "128.0.0.0/1 via 10.7.0.2 dev eth0 metric 1\n"     // through the TUN address
      "128.0.0.0/1 dev other scope link src 10.7.0.2\n"  // from the TUN address
      "0.0.0.0/1 dev wg0 scope link\n"                   // another program's
      "128.0.0.0/1 via 192.0.2.1 dev eth0\n"             // another program's
      "0.0.0.0/2 dev vrax0 scope link\n"                 // not a half default
      "10.7.0.0/24 dev vrax0 proto kernel scope link src 10.7.0.2\n"
      "203.0.113.7 via 192.0.2.1 dev eth0 metric 1\n";
  const std::vector<InstalledRoute> expected{
      {"0.0.0.0/1", "0.0.0.0", "vrax0"},
      {"128.0.0.0/1", "10.7.0.2", std::nullopt},
      {"128.0.0.0/1", "0.0.0.0", "other"},
  };
  EXPECT_EQ(parse_stale_half_default_routes(output, ip("10.7.0.2"), "vrax0"), expected);
  // The same listing with a foreign address and adapter name matches nothing, so the selection
  // depends on these two arguments and not on the half-default shape alone.
  EXPECT_TRUE(parse_stale_half_default_routes(output, ip("10.9.9.9"), "vrax9").empty());
  EXPECT_TRUE(parse_stale_half_default_routes("", ip("10.7.0.2"), "vrax0").empty());
}

}  // namespace
}  // namespace tun_test
