// RuleSet: the routing configuration compiled once at start-up, with per-kind
// indexes so that a lookup touches only candidate rules.
//
// Thread-safety: immutable after compile; evaluate may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vrax-config/client_config.hpp"
#include "vrax-routing/geosite/geosite.hpp"
#include "vrax-routing/geosite/suffix_index.hpp"
#include "vrax-routing/lib/action.hpp"
#include "vrax-routing/lib/cidr.hpp"
#include "vrax-routing/lib/geoip.hpp"
#include "vrax-routing/lib/prefix_table.hpp"
#include "vrax-routing/lib/route_query.hpp"
#include "vrax-routing/lib/routing_error.hpp"

namespace vrax::routing {

struct CompiledRule {
  Action action;
  // The rule's kinds in tier order; empty when it has only one, since then
  // there is nothing else to check once its tier found it.
  std::vector<MatchKind> kinds;
  std::vector<std::string> exact;     // ASCII-lower-cased
  std::vector<std::string> suffixes;  // ASCII-lower-cased, otherwise as written
  std::vector<Network> cidrs;
  std::vector<std::string> process_names;  // as written; compared ignoring ASCII case
  std::vector<std::size_t> geosite;        // indexes into the rule set's tags
  std::vector<std::string> geoip;          // two upper-case letters
  std::size_t number = 0;
};

class RuleSet {
 public:
  static std::expected<RuleSet, RoutingError> compile(const config::RoutingConfig& config,
                                                      const std::vector<std::string>& upstream_ids,
                                                      std::vector<GeositeTag> geosite_tags,
                                                      std::unique_ptr<GeoipReader> geoip);

  // evaluate finds the first tier with a matching rule, else the default.
  RouteMatch evaluate(const RouteQuery& query) const;

  const std::vector<CompiledRule>& rules() const { return rules_; }
  const Action& default_action() const { return default_; }
  const std::vector<GeositeTag>& geosite_tags() const { return geosite_tags_; }

 private:
  struct SuffixEntry {
    std::uint32_t rule;
    std::uint32_t position;
  };
  using RuleList = std::vector<std::uint32_t>;
  struct Lookup;

  RuleSet() = default;
  void index_rule(const CompiledRule& rule);
  bool rule_check(const CompiledRule& rule, MatchKind tier, Lookup& lookup) const;
  bool kind_matches(const CompiledRule& rule, MatchKind kind, Lookup& lookup) const;

  std::vector<CompiledRule> rules_;
  Action default_;
  // Process-name rules by ASCII-lower-cased name, each list in rule order.
  std::unordered_map<std::string, RuleList, StringHash, std::equal_to<>> process_index_;
  std::unordered_map<std::string, RuleList, StringHash, std::equal_to<>> exact_index_;
  // Suffix entries in rule order; suffix_lookup_ maps names to their ordinals.
  std::vector<SuffixEntry> suffix_entries_;
  SuffixIndex suffix_lookup_;
  PrefixTable<4, RuleList> cidr_v4_;
  PrefixTable<16, RuleList> cidr_v6_;
  std::vector<std::pair<std::uint32_t, std::size_t>> geosite_index_;
  std::vector<std::pair<std::vector<std::string>, std::uint32_t>> geoip_index_;
  std::vector<GeositeTag> geosite_tags_;
  std::unique_ptr<GeoipReader> geoip_;
};

}  // namespace vrax::routing
