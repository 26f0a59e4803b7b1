// What a route lookup is asked (RouteQuery) and what it answers (RouteMatch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vrax-core/target_address.hpp"
#include "vrax-routing/lib/action.hpp"

namespace vrax::routing {

// fake_ip_lookup maps an address handed out by the split-DNS resolver back to
// its name; implemented by the resolver's fake-IP pool.
class FakeIpLookup {
 public:
  virtual ~FakeIpLookup() = default;
  virtual std::optional<std::string> name_for_fake_ip(const Ipv4& address) const = 0;
};

struct RouteQuery {
  TargetAddress target;
  std::uint16_t port = 0;  // for the log line only
  std::optional<std::string> process_name;
  const FakeIpLookup* fake_ip_resolver = nullptr;
  bool pinned = false;
};

// MatchKind values double as the tier that decided a match.
enum class MatchKind : std::uint8_t {
  ProcessName = 1,
  Exact = 2,
  Suffix = 3,
  Cidr = 4,
  Geosite = 5,
  Geoip = 6,
};
inline constexpr int default_tier = 7;

struct RouteMatch {
  std::optional<std::size_t> rule;  // absent for the default action
  Action action;
  int tier = default_tier;
  friend bool operator==(const RouteMatch&, const RouteMatch&) = default;
};

}  // namespace vrax::routing
