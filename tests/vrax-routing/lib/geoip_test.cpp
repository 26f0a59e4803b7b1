/*
 * Reads countries from generated MaxMind databases through GeoipReader, then checks how country
 * rules take part in RuleSet::evaluate. The suite setup creates one temporary directory and fills
 * it with a Perl script, so the tests need a working perl and the database writer it uses. All
 * tests share that directory, which is removed after the last one. The later tests add a garbage
 * file and a damaged copy, and the final test hands an open reader to the compiled rules.
 */
#include "vrax-routing/lib/geoip.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/vrax-routing/lib/rule_builder.hpp"
#include "vrax-routing/lib/rule_set.hpp"

namespace vrax::routing {
namespace {

using testing::rule;

// The databases are written per run by a real MaxMind DB writer (Perl).
class GeoipTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the fixture, since generating the databases for each test
  // would be repeated work. Tests that write files of their own must pick names the script's
  // output does not use.
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vrax-geoip-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const auto command =
        "perl " + std::string(VRAX_SOURCE_DIR) + "/tests/vrax-routing/lib/data/write_geoip_dbs.pl " + dir_;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Records a failure and returns null if the file cannot be opened, so a caller must check the
  // pointer before use. The streamed message is evaluated only when the check fails, so error() is
  // not called on a good result.
  static std::unique_ptr<GeoipReader> open(const std::string& file) {
    auto reader = GeoipReader::open(dir_ + "/" + file);
    EXPECT_TRUE(reader) << file << ": " << reader.error();
    return reader ? std::move(*reader) : nullptr;
  }

  // Static because the suite setup and teardown are static and the value must outlive a single
  // test object.
  static inline std::string dir_;
};

// Dereferences the parse result directly, so the text must be a valid address.
IpAddress ip(const char* text) { return *parse_ip_address(text); }

TEST_F(GeoipTest, CountryOfReadsCountryIsoCodeUpperCased) {
  // A missing entry, an entry without a country, an unexpected shape and an IPv6 address in an
  // IPv4 tree all give the same empty result, so a caller cannot tell them apart.
  const struct {
    const char* db;
    const char* address;
    std::optional<std::string> country;
  } cases[] = {
      {"country.mmdb", "81.2.69.160", "GB"},  // IPv4 through the IPv4 subtree
      {"country-v4.mmdb", "81.2.69.160", "GB"},
      {"country.mmdb", "2a02:cf40::1", "NO"},
      {"country.mmdb", "2.125.160.216", std::nullopt},  // registered_country only
      {"country-v4.mmdb", "2.125.160.216", std::nullopt},
      {"country.mmdb", "10.1.2.3", std::nullopt},  // not listed
      {"country.mmdb", "::1", std::nullopt},
      {"country-v4.mmdb", "2a02:cf40::1", std::nullopt},  // IPv6 in an IPv4 tree
      {"odd-shape.mmdb", "81.2.69.160", std::nullopt},    // continent is not a map
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.db) + " " + c.address);
    auto reader = open(c.db);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->country_of(ip(c.address)), c.country);
  }
}

TEST_F(GeoipTest, OpenFailsOnFilesThatAreNotDatabases) {
  auto missing = GeoipReader::open(dir_ + "/missing.mmdb");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Error opening the specified MaxMind DB file: No such file or directory (os error 2)");

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line opens it.
  std::ofstream(dir_ + "/garbage.mmdb") << "not a database";
  EXPECT_FALSE(GeoipReader::open(dir_ + "/garbage.mmdb"));
}

TEST_F(GeoipTest, CorruptTreeMeansNoCountry) {
  // Overwrite the search tree: every record then points past the data section.
  const auto path = dir_ + "/corrupt.mmdb";
  // Works on a copy because the other tests still need the intact country.mmdb.
  std::filesystem::copy_file(dir_ + "/country.mmdb", path);
  {
    // Opening for both input and output keeps the existing content, so only the first 600 bytes
    // change. The metadata sits at the end of a MaxMind file and survives, which is why the open
    // below still succeeds. The inner scope closes the stream before the reader sees the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(600, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto reader = open("corrupt.mmdb");
  ASSERT_TRUE(reader);
  for (const char* address : {"81.2.69.160", "2a02:cf40::1", "1.1.1.1", "::"})
    EXPECT_EQ(reader->country_of(ip(address)), std::nullopt) << address;
}

TEST_F(GeoipTest, GeoipRulesMatchAddressesOnly) {
  const config::ActionConfig direct{"direct", std::nullopt};
  const config::ActionConfig block{"block", std::nullopt};
  config::RoutingConfig config{.default_action = {"proxy", "A"},
                               .rules = {},
                               .strict = false,
                               .geosite_files = {},
                               .geoip_db_path = dir_ + "/country.mmdb"};
  config.rules = {
      rule(block).cidr({"81.2.69.0/24"}).process({"x.exe"}),
      rule(direct).geoip({"gb"}),
      rule(block).geoip({"NO"}).process({"y.exe"}),
      rule(block).geoip({"CN"}),
  };
  auto rules = RuleSet::compile(config, {"A"}, {}, open("country.mmdb"));
  ASSERT_TRUE(rules) << rules.error().message();
  // Tier 6 is a country match without a process. A country rule that also names a process reports
  // tier 1 instead, as rule 2 does for y.exe, and without that process the same address goes to
  // the default.
  const struct {
    const char* what;
    TargetAddress target;
    std::optional<std::string> process;
    std::optional<std::size_t> rule;
    int tier;
  } cases[] = {
      {"lower-case code in the rule", Ipv4{{81, 2, 69, 160}}, std::nullopt, 1, 6},
      // The CIDR tier finds rule 0 but its process check fails; GeoIP still applies.
      {"after a failed CIDR candidate", Ipv4{{81, 2, 69, 160}}, "z.exe", 1, 6},
      {"process tier first", Ipv4{{81, 2, 69, 160}}, "X.exe", 0, 1},
      {"registered country does not count", Ipv4{{2, 125, 160, 216}}, std::nullopt, std::nullopt, 7},
      {"unlisted address", Ipv4{{10, 0, 0, 1}}, std::nullopt, std::nullopt, 7},
      {"names never match GeoIP", Domain{"81.2.69.160"}, std::nullopt, std::nullopt, 7},
      {"GeoIP with its process check", Ipv6{{0x2a, 0x02, 0xcf, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, "y.exe", 2,
       1},
      {"GeoIP whose process check fails", Ipv6{{0x2a, 0x02, 0xcf, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
       std::nullopt, std::nullopt, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto match = rules->evaluate(RouteQuery{c.target, 443, c.process, nullptr, false});
    EXPECT_EQ(match.rule, c.rule);
    EXPECT_EQ(match.tier, c.tier);
  }
}

}  // namespace
}  // namespace vrax::routing
