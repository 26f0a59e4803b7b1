#include "vrax-routing/lib/route_decision.hpp"

#include <algorithm>

#include "vrax-core/socket_address.hpp"
#include "vrax-routing/lib/route_log.hpp"

namespace vrax::routing {

std::string render_target(const TargetAddress& target, std::uint16_t port) {
  const auto p = std::to_string(port);
  if (const auto* d = std::get_if<Domain>(&target)) return d->name + ":" + p;
  if (const auto* v4 = std::get_if<Ipv4>(&target)) return to_string(*v4) + ":" + p;
  return "[" + to_string(std::get<Ipv6>(target)) + "]:" + p;
}

DecisionOutcome decide_route(const RuleSet& rules, const RouteQuery& query, const config::ClientConfig& config,
                             const UpstreamHealthView& health, std::chrono::steady_clock::time_point now) {
  RouteQuery plain = query;
  plain.fake_ip_resolver = nullptr;  // callers have already replaced known fake IPs
  const auto match = rules.evaluate(plain);
  const auto target = "route " + render_target(query.target, query.port);

  DecisionOutcome out;
  using Line = RouteLogLine::Kind;
  auto tunnel = [&](const std::string& id, Line kind, std::string line) {
    out.decision = {RouteDecision::Kind::Tunnel, id};
    out.log_lines.push_back({kind, std::move(line)});
    return out;
  };

  switch (match.action.kind) {
    case Action::Kind::Direct:
      out.decision = {RouteDecision::Kind::Direct, {}};
      out.log_lines.push_back({Line::Direct, target + " -> direct"});
      return out;
    case Action::Kind::Block:
      out.decision = {RouteDecision::Kind::Block, {}};
      out.log_lines.push_back({Line::Block, target + " -> block"});
      return out;
    case Action::Kind::Proxy:
    case Action::Kind::Chain: break;
  }

  std::string upstream = match.action.upstream;
  const bool configured =
      std::any_of(config.upstreams.begin(), config.upstreams.end(), [&](const auto& u) { return u.id == upstream; });
  if (!configured) {
    out.log_lines.push_back({Line::Warning, "warn: rule referenced unknown upstream `" + upstream +
                                                "`; using default `" + config.effective_default_upstream + "`"});
    upstream = config.effective_default_upstream;
  }

  const auto plain_line = target + " -> tunnel(" + upstream + ")";
  if (health.try_health(upstream, now) != UpstreamHealth::Degraded) return tunnel(upstream, Line::Tunnel, plain_line);
  if (query.pinned) return tunnel(upstream, Line::Tunnel, plain_line + " [PINNED, degraded, fallback suppressed]");
  if (!config.fallback_upstream)
    return tunnel(upstream, Line::Tunnel, plain_line + " [DEGRADED, no fallback configured]");
  const auto& fallback = *config.fallback_upstream;
  return tunnel(fallback, Line::Fallback, plain_line + " [DEGRADED] → fallback tunnel(" + fallback + ")");
}

RouteDecision decide(const RuleSet& rules, const RouteQuery& query, const config::ClientConfig& config,
                     const UpstreamHealthView& health, std::chrono::steady_clock::time_point now) {
  auto outcome = decide_route(rules, query, config, health, now);
  for (const auto& line : outcome.log_lines) route_log_output(line);
  return std::move(outcome.decision);
}

}  // namespace vrax::routing
