// Rule evaluation by tiers: process name, exact, suffix, CIDR, geosite,
// GeoIP, default. Tiers decide between kinds; rule order only within a tier.
#include <algorithm>

#include "vrax-routing/geosite/text.hpp"
#include "vrax-routing/lib/rule_set.hpp"

namespace vrax::routing {

// Lookup is what one evaluation knows about its target, with the country
// looked up at most once.
struct RuleSet::Lookup {
  const RouteQuery& query;
  const std::string* name = nullptr;  // lower-cased, for Domain targets
  const IpAddress* ip = nullptr;
  const GeoipReader* geoip = nullptr;
  std::optional<std::optional<std::string>> country;

  const std::optional<std::string>& country_code() {
    if (!country) country = geoip && ip ? geoip->country_of(*ip) : std::nullopt;
    return *country;
  }
};

namespace {

bool has_process(const CompiledRule& rule, const std::optional<std::string>& process) {
  if (!process) return false;
  return std::any_of(rule.process_names.begin(), rule.process_names.end(),
                     [&](const std::string& p) { return ascii_iequals(p, *process); });
}

}  // namespace

bool RuleSet::kind_matches(const CompiledRule& rule, MatchKind kind, Lookup& lookup) const {
  const auto* name = lookup.name;
  switch (kind) {
    case MatchKind::ProcessName: return has_process(rule, lookup.query.process_name);
    case MatchKind::Exact: return name && std::find(rule.exact.begin(), rule.exact.end(), *name) != rule.exact.end();
    case MatchKind::Suffix:
      return name && std::any_of(rule.suffixes.begin(), rule.suffixes.end(),
                                 [&](const std::string& s) { return suffix_matches(*name, s); });
    case MatchKind::Cidr:
      return lookup.ip && std::any_of(rule.cidrs.begin(), rule.cidrs.end(),
                                      [&](const Network& n) { return n.contains(*lookup.ip); });
    case MatchKind::Geosite:
      return name && std::any_of(rule.geosite.begin(), rule.geosite.end(),
                                 [&](std::size_t t) { return geosite_tags_[t].matches(*name); });
    case MatchKind::Geoip: {
      if (!lookup.ip || !geoip_) return false;
      const auto& code = lookup.country_code();
      return code && std::find(rule.geoip.begin(), rule.geoip.end(), *code) != rule.geoip.end();
    }
  }
  return false;
}

bool RuleSet::rule_check(const CompiledRule& rule, MatchKind tier, Lookup& lookup) const {
  for (auto kind : rule.kinds)
    if (kind != tier && !kind_matches(rule, kind, lookup)) return false;
  return true;
}

RouteMatch RuleSet::evaluate(const RouteQuery& query) const {
  Lookup lookup{query, nullptr, nullptr, geoip_.get(), std::nullopt};
  std::string name;
  std::optional<IpAddress> ip;

  const TargetAddress* target = &query.target;
  TargetAddress resolved;
  if (query.fake_ip_resolver) {
    if (const auto* v4 = std::get_if<Ipv4>(target); v4 && v4->octets[0] == 198 && (v4->octets[1] & 0xfe) == 18) {
      if (auto known = query.fake_ip_resolver->name_for_fake_ip(*v4)) {
        resolved = Domain{std::move(*known)};
        target = &resolved;
      }
    }
  }
  if (const auto* d = std::get_if<Domain>(target)) {
    name = ascii_lower(d->name);
    lookup.name = &name;
  } else if (const auto* v4 = std::get_if<Ipv4>(target)) {
    ip = IpAddress{*v4};
    lookup.ip = &*ip;
  } else {
    ip = IpAddress{std::get<Ipv6>(*target)};
    lookup.ip = &*ip;
  }

  auto found = [&](std::uint32_t n, MatchKind tier) { return RouteMatch{n, rules_[n].action, static_cast<int>(tier)}; };
  auto first_passing = [&](const RuleList& candidates, MatchKind tier) -> std::optional<RouteMatch> {
    for (auto n : candidates)
      if (rule_check(rules_[n], tier, lookup)) return found(n, tier);
    return std::nullopt;
  };

  if (query.process_name && !process_index_.empty()) {
    if (auto it = process_index_.find(ascii_lower(*query.process_name)); it != process_index_.end())
      if (auto m = first_passing(it->second, MatchKind::ProcessName)) return *m;
  }

  if (lookup.name) {
    if (auto it = exact_index_.find(name); it != exact_index_.end())
      if (auto m = first_passing(it->second, MatchKind::Exact)) return *m;

    std::vector<std::uint32_t> ordinals;
    suffix_lookup_.for_each_match(name, [&](std::uint32_t ordinal) {
      ordinals.push_back(ordinal);
      return true;
    });
    std::sort(ordinals.begin(), ordinals.end());
    std::optional<std::uint32_t> last_tried;
    for (auto ordinal : ordinals) {
      const auto n = suffix_entries_[ordinal].rule;
      if (last_tried == n) continue;
      last_tried = n;
      if (rule_check(rules_[n], MatchKind::Suffix, lookup)) return found(n, MatchKind::Suffix);
    }

    for (const auto& [n, tag] : geosite_index_)
      if (geosite_tags_[tag].matches(name) && rule_check(rules_[n], MatchKind::Geosite, lookup))
        return found(n, MatchKind::Geosite);
  } else {
    const RuleList* networks =
        ip->is_v4() ? cidr_v4_.longest_match(ip->v4().octets) : cidr_v6_.longest_match(ip->v6().octets);
    if (networks)
      if (auto m = first_passing(*networks, MatchKind::Cidr)) return *m;

    if (geoip_ && !geoip_index_.empty()) {
      if (const auto& code = lookup.country_code()) {
        for (const auto& [codes, n] : geoip_index_)
          if (std::find(codes.begin(), codes.end(), *code) != codes.end() &&
              rule_check(rules_[n], MatchKind::Geoip, lookup))
            return found(n, MatchKind::Geoip);
      }
    }
  }
  return RouteMatch{std::nullopt, default_, default_tier};
}

}  // namespace vrax::routing
