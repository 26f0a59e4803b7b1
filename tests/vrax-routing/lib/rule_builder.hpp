// rule(...) builds a RuleConfig fluently: rule(direct).suffix({"b.c"}).process({"x.exe"}).
#pragma once

#include <string>
#include <vector>

#include "vrax-config/client_config.hpp"

namespace vrax::routing::testing {

struct RuleBuilder {
  config::RuleConfig config;

  using List = std::vector<std::string>;
  // Setters replace the whole list: calling cidr twice keeps only the second list.
  RuleBuilder& exact(List v) { return set(config.match_domain_exact, std::move(v)); }
  RuleBuilder& suffix(List v) { return set(config.match_domain_suffix, std::move(v)); }
  RuleBuilder& cidr(List v) { return set(config.match_cidr, std::move(v)); }
  RuleBuilder& process(List v) { return set(config.match_process_name, std::move(v)); }
  RuleBuilder& geosite(List v) { return set(config.match_geosite, std::move(v)); }
  RuleBuilder& geoip(List v) { return set(config.match_geoip, std::move(v)); }
  // Implicit, so that a finished chain can stand directly in a list of RuleConfig.
  operator config::RuleConfig() const { return config; }

 private:
  RuleBuilder& set(List& field, List v) {
    field = std::move(v);
    return *this;
  }
};

// Returns by value, so a chain works on a temporary. Convert it to a RuleConfig in the same
// expression; a reference kept from a setter would dangle.
inline RuleBuilder rule(config::ActionConfig action) {
  RuleBuilder b;
  b.config.action = std::move(action);
  return b;
}

}  // namespace vrax::routing::testing
