// Route evaluation cost against a large rule set: 10,000 rules of mixed kinds
// and one geosite tag of 100,000 suffixes. Reports ns per evaluation.
#include <benchmark/benchmark.h>

#include <string>

#include "vrax-routing/geosite/suffix_index.hpp"
#include "vrax-routing/lib/rule_set.hpp"

namespace {

using namespace vrax;
using namespace vrax::routing;

constexpr int geosite_suffixes = 100'000;

std::string big_tag_text() {
  std::string text;
  for (int i = 0; i < geosite_suffixes; ++i) text += "site-" + std::to_string(i) + ".big\n";
  return text;
}

config::RuleConfig make_rule(config::ActionConfig action) {
  config::RuleConfig r;
  r.action = std::move(action);
  return r;
}

// 3,000 exact, 3,000 suffix, 2,000 IPv4 networks, 500 IPv6 networks, 1,499
// two-kind rules (process name + suffix) and one geosite rule: 10,000.
const RuleSet& big_rule_set() {
  static const RuleSet rules = [] {
    const config::ActionConfig direct{"direct", std::nullopt};
    const config::ActionConfig proxy{"proxy", "A"};
    config::RoutingConfig config;
    config.default_action = proxy;
    for (int i = 0; i < 3000; ++i) {
      auto r = make_rule(i % 2 ? direct : proxy);
      r.match_domain_exact = {"exact-" + std::to_string(i) + ".example.com"};
      config.rules.push_back(r);
    }
    for (int i = 0; i < 3000; ++i) {
      auto r = make_rule(direct);
      r.match_domain_suffix = {"suffix-" + std::to_string(i) + ".example.net"};
      config.rules.push_back(r);
    }
    for (int i = 0; i < 2000; ++i) {
      auto r = make_rule(direct);
      r.match_cidr = {"10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/" +
                      std::to_string(16 + i % 9)};
      config.rules.push_back(r);
    }
    for (int i = 0; i < 500; ++i) {
      auto r = make_rule(direct);
      char buf[64];
      std::snprintf(buf, sizeof buf, "2001:db8:%x::/48", i);
      r.match_cidr = {buf};
      config.rules.push_back(r);
    }
    for (int i = 0; i < 1499; ++i) {
      auto r = make_rule(direct);
      r.match_process_name = {"app-" + std::to_string(i) + ".exe"};
      r.match_domain_suffix = {"proc-" + std::to_string(i) + ".example.org"};
      config.rules.push_back(r);
    }
    auto g = make_rule(direct);
    g.match_geosite = {"big"};
    config.rules.push_back(g);

    const auto text = big_tag_text();
    std::vector<GeositeTag> tags;
    tags.push_back(*compile_geosite_tag("big", "big.list", as_bytes(text)));
    return *RuleSet::compile(config, {"A"}, std::move(tags), nullptr);
  }();
  return rules;
}

void evaluate(benchmark::State& state, TargetAddress target, int expected_tier,
              std::optional<std::string> process = std::nullopt) {
  const auto& rules = big_rule_set();
  const RouteQuery query{std::move(target), 443, std::move(process), nullptr, false};
  if (rules.evaluate(query).tier != expected_tier) {
    state.SkipWithError("unexpected tier");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(rules.evaluate(query));
}

void bm_exact_domain(benchmark::State& s) { evaluate(s, Domain{"exact-1234.example.com"}, 2); }
void bm_suffix_domain(benchmark::State& s) { evaluate(s, Domain{"www.cdn.suffix-2345.example.net"}, 3); }
void bm_geosite_domain(benchmark::State& s) { evaluate(s, Domain{"a.b.site-77777.big"}, 5); }
void bm_unmatched_domain(benchmark::State& s) { evaluate(s, Domain{"www.nothing.example.edu"}, 7); }
void bm_process_with_suffix(benchmark::State& s) { evaluate(s, Domain{"x.proc-1400.example.org"}, 1, "APP-1400.exe"); }
void bm_cidr_ipv4(benchmark::State& s) { evaluate(s, Ipv4{{10, 5, 7, 9}}, 4); }
void bm_unmatched_ipv4(benchmark::State& s) { evaluate(s, Ipv4{{192, 0, 2, 1}}, 7); }
void bm_cidr_ipv6(benchmark::State& s) {
  evaluate(s, Ipv6{{0x20, 0x01, 0x0d, 0xb8, 0x01, 0x23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 4);
}
BENCHMARK(bm_exact_domain);
BENCHMARK(bm_suffix_domain);
BENCHMARK(bm_geosite_domain);
BENCHMARK(bm_unmatched_domain);
BENCHMARK(bm_process_with_suffix);
BENCHMARK(bm_cidr_ipv4);
BENCHMARK(bm_unmatched_ipv4);
BENCHMARK(bm_cidr_ipv6);

// The cost the label index saves: one name against 100,000 suffixes in turn.
void bm_geosite_linear_scan(benchmark::State& state) {
  std::vector<std::string> suffixes;
  for (int i = 0; i < geosite_suffixes; ++i) suffixes.push_back("site-" + std::to_string(i) + ".big");
  const std::string name = "a.b.nothing.big";
  for (auto _ : state) {
    bool any = false;
    for (const auto& s : suffixes)
      if (suffix_matches(name, s)) {
        any = true;
        break;
      }
    benchmark::DoNotOptimize(any);
  }
}
void bm_geosite_indexed(benchmark::State& state) {
  const auto& tag = big_rule_set().geosite_tags()[0];
  const std::string name = "a.b.nothing.big";
  for (auto _ : state) benchmark::DoNotOptimize(tag.matches(name));
}
BENCHMARK(bm_geosite_linear_scan);
BENCHMARK(bm_geosite_indexed);

}  // namespace
