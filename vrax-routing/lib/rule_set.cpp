#include "vrax-routing/lib/rule_set.hpp"

#include <unordered_set>

#include "vrax-routing/geosite/text.hpp"

namespace vrax::routing {

namespace {

using K = RoutingError::Kind;

RoutingError error(K kind, std::string text = {}, std::size_t rule = 0) {
  return RoutingError{kind, std::move(text), {}, rule};
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::expected<CompiledRule, RoutingError> compile_rule(const config::RuleConfig& config, std::size_t number,
                                                       const config::RoutingConfig& routing,
                                                       const std::vector<std::string>& upstream_ids,
                                                       const std::vector<GeositeTag>& tags) {
  CompiledRule rule;
  rule.number = number;
  auto action = validate_action(config.action, upstream_ids);
  if (!action) return std::unexpected(action.error());
  rule.action = std::move(*action);

  const std::pair<MatchKind, bool> present[] = {
      {MatchKind::ProcessName, !config.match_process_name.empty()},
      {MatchKind::Exact, !config.match_domain_exact.empty()},
      {MatchKind::Suffix, !config.match_domain_suffix.empty()},
      {MatchKind::Cidr, !config.match_cidr.empty()},
      {MatchKind::Geosite, !config.match_geosite.empty()},
      {MatchKind::Geoip, !config.match_geoip.empty()},
  };
  for (const auto& [kind, has] : present)
    if (has) rule.kinds.push_back(kind);
  if (rule.kinds.empty()) return std::unexpected(error(K::NoMatchFields, {}, number));
  if (!config.match_geoip.empty() && !routing.geoip_db_path) return std::unexpected(error(K::GeoipPathMissing));
  if (rule.kinds.size() == 1) rule.kinds.clear();

  for (const auto& d : config.match_domain_exact) rule.exact.push_back(ascii_lower(d));
  for (const auto& s : config.match_domain_suffix) rule.suffixes.push_back(ascii_lower(s));
  for (const auto& text : config.match_cidr) {
    auto network = parse_cidr(text);
    if (!network) return std::unexpected(error(K::InvalidCidr, text));
    rule.cidrs.push_back(*network);
  }
  rule.process_names = config.match_process_name;
  for (const auto& tag : config.match_geosite) {
    std::size_t i = 0;
    while (i < tags.size() && tags[i].tag() != tag) ++i;
    if (i == tags.size()) return std::unexpected(error(K::UnknownGeositeTag, tag));
    rule.geosite.push_back(i);
  }
  for (const auto& text : config.match_geoip) {
    const auto code = trim_whitespace(text);
    if (code.size() != 2 || !is_ascii_letter(code[0]) || !is_ascii_letter(code[1]))
      return std::unexpected(error(K::InvalidCountryCode, text));
    rule.geoip.push_back(ascii_upper(code));
  }
  return rule;
}

// check_strict claims exact domains, then networks, then suffixes, in rule
// order; a value claimed before makes the rule repeating it unreachable.
std::expected<void, RoutingError> check_strict(const std::vector<CompiledRule>& rules) {
  auto claim_all = [&](auto values_of, std::string_view label) -> std::expected<void, RoutingError> {
    std::unordered_set<std::string> claimed;
    for (const auto& rule : rules)
      for (const auto& value : values_of(rule))
        if (!claimed.insert(value).second)
          return std::unexpected(
              error(K::Unreachable, std::string(label) + " `" + value + "` already claimed", rule.number));
    return {};
  };
  auto exact = [](const CompiledRule& rule) { return rule.exact; };
  auto networks = [](const CompiledRule& rule) {
    std::vector<std::string> out;
    for (const auto& n : rule.cidrs) out.push_back(n.to_string());
    return out;
  };
  auto suffixes = [](const CompiledRule& rule) { return rule.suffixes; };
  if (auto ok = claim_all(exact, "domain_exact"); !ok) return ok;
  if (auto ok = claim_all(networks, "CIDR"); !ok) return ok;
  return claim_all(suffixes, "domain_suffix");
}

}  // namespace

std::expected<RuleSet, RoutingError> RuleSet::compile(const config::RoutingConfig& config,
                                                      const std::vector<std::string>& upstream_ids,
                                                      std::vector<GeositeTag> geosite_tags,
                                                      std::unique_ptr<GeoipReader> geoip) {
  RuleSet set;
  auto default_action = validate_action(config.default_action, upstream_ids);
  if (!default_action) return std::unexpected(default_action.error());
  set.default_ = std::move(*default_action);
  set.geosite_tags_ = std::move(geosite_tags);
  set.geoip_ = std::move(geoip);

  for (std::size_t n = 0; n < config.rules.size(); ++n) {
    auto rule = compile_rule(config.rules[n], n, config, upstream_ids, set.geosite_tags_);
    if (!rule) return std::unexpected(rule.error());
    set.index_rule(*rule);
    set.rules_.push_back(std::move(*rule));
  }
  if (config.strict)
    if (auto ok = check_strict(set.rules_); !ok) return std::unexpected(ok.error());
  return set;
}

void RuleSet::index_rule(const CompiledRule& rule) {
  const auto n = static_cast<std::uint32_t>(rule.number);
  auto append = [n](RuleList& list) {
    if (list.empty() || list.back() != n) list.push_back(n);
  };
  for (const auto& p : rule.process_names) append(process_index_[ascii_lower(p)]);
  for (const auto& d : rule.exact) append(exact_index_[d]);
  for (std::size_t p = 0; p < rule.suffixes.size(); ++p) {
    suffix_lookup_.add(rule.suffixes[p], static_cast<std::uint32_t>(suffix_entries_.size()));
    suffix_entries_.push_back({n, static_cast<std::uint32_t>(p)});
  }
  for (const auto& net : rule.cidrs) {
    if (net.address.is_v4()) append(cidr_v4_.entry(net.address.v4().octets, net.prefix_len));
    else append(cidr_v6_.entry(net.address.v6().octets, net.prefix_len));
  }
  for (auto tag : rule.geosite) geosite_index_.emplace_back(n, tag);
  if (!rule.geoip.empty() && geoip_) geoip_index_.emplace_back(rule.geoip, n);
}

}  // namespace vrax::routing
