/*
 * Checks which servers direct_server_config lists and in what order: a valid upstream_direct goes
 * first, then the built-in fallbacks without repeating it. An absent or unparsable value leaves
 * the built-in default in first place. The expected lists are built from the same deployment
 * constants, so they follow a changed address.
 */
#include "vrax-dns/lookup/direct_servers.hpp"

#include <gtest/gtest.h>

#include "vrax/deployment.hpp"

namespace {

using vrax::SocketAddress;

// Dereferences without a check, so the text must be a valid address.
SocketAddress addr(std::string_view text) { return *vrax::parse_socket_address(text); }

std::vector<SocketAddress> built_in() {
  std::vector<SocketAddress> out{addr(vrax::deployment::direct_dns_default)};
  for (auto f : vrax::deployment::direct_dns_fallbacks) out.push_back(addr(f));
  return out;
}

TEST(DirectServers, BuiltInResolversAreValidAndDistinct) {
  // Has to come before built_in(), which would dereference a failed parse.
  ASSERT_TRUE(vrax::parse_socket_address(vrax::deployment::direct_dns_default));
  for (auto f : vrax::deployment::direct_dns_fallbacks) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(vrax::parse_socket_address(f));
  }
  EXPECT_EQ(vrax::dns::direct_server_config(std::nullopt).servers, built_in());
}

TEST(DirectServers, UpstreamDirectReplacesTheDefaultAndIsAskedOnce) {
  const auto all = built_in();
  // The cases index up to all[3] and spell out whole lists, so a fifth built-in needs them
  // extended.
  ASSERT_EQ(all.size(), 4u);
  struct Case {
    std::optional<std::string> upstream_direct;
    std::vector<SocketAddress> expected;
  };
  const Case cases[] = {
      {std::nullopt, all},
      {"not an address", all},
      {"dns.example:53", all},
      {all[0].to_string(), all},
      // The built-in default stands in only for a missing upstream_direct.
      {all[2].to_string(), {all[2], all[1], all[3]}},
      {"[::1]:5353", {addr("[::1]:5353"), all[1], all[2], all[3]}},
      {"192.0.2.1:5300", {addr("192.0.2.1:5300"), all[1], all[2], all[3]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream_direct.value_or("(absent)"));
    vrax::config::DnsConfig dns;
    dns.upstream_direct = c.upstream_direct;
    const auto config = vrax::dns::direct_server_config(dns);
    EXPECT_EQ(config.servers, c.expected);
    EXPECT_EQ(config.wait_per_server, std::chrono::seconds(2));
  }
}

}  // namespace
