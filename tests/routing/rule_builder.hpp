// rule(...) builds a RuleConfig fluently: rule(direct).suffix({"b.c"}).process({"x.exe"}).
#pragma once

#include <string>
#include <vector>

#include "vrax-routing/config/client_config.hpp"

namespace vrax::routing::testing {

struct rule_builder {
  config::RuleConfig config;

  using list = std::vector<std::string>;
  rule_builder& exact(list v) { return set(config.match_domain_exact, std::move(v)); }
  rule_builder& suffix(list v) { return set(config.match_domain_suffix, std::move(v)); }
  rule_builder& cidr(list v) { return set(config.match_cidr, std::move(v)); }
  rule_builder& process(list v) { return set(config.match_process_name, std::move(v)); }
  rule_builder& geosite(list v) { return set(config.match_geosite, std::move(v)); }
  rule_builder& geoip(list v) { return set(config.match_geoip, std::move(v)); }
  operator config::RuleConfig() const { return config; }

 private:
  rule_builder& set(list& field, list v) {
    field = std::move(v);
    return *this;
  }
};

inline rule_builder rule(config::ActionConfig action) {
  rule_builder b;
  b.config.action = std::move(action);
  return b;
}

}  // namespace vrax::routing::testing
