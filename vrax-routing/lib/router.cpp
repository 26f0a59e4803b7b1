#include "vrax-routing/lib/router.hpp"

namespace vrax::routing {

config::RoutingConfig routing_config_or_builtin(const config::ClientConfig& config) {
  if (config.routing) return *config.routing;
  config::RoutingConfig builtin;
  builtin.default_action = {"proxy", config.effective_default_upstream};
  return builtin;
}

std::expected<std::shared_ptr<const RuleSet>, RoutingError> build_router(const config::ClientConfig& config) {
  const auto routing = routing_config_or_builtin(config);
  auto tags = load_geosite_files(routing.geosite_files);
  if (!tags)
    return std::unexpected(RoutingError{RoutingError::Kind::GeositeLoad, tags.error().path, tags.error().reason, 0});

  std::unique_ptr<GeoipReader> geoip;
  if (routing.geoip_db_path) {
    auto reader = GeoipReader::open(*routing.geoip_db_path);
    if (!reader)
      return std::unexpected(RoutingError{RoutingError::Kind::GeoipLoad, *routing.geoip_db_path, reader.error(), 0});
    geoip = std::move(*reader);
  }

  std::vector<std::string> upstream_ids;
  for (const auto& u : config.upstreams) upstream_ids.push_back(u.id);
  auto rules = RuleSet::compile(routing, upstream_ids, std::move(*tags), std::move(geoip));
  if (!rules) return std::unexpected(rules.error());
  return std::make_shared<const RuleSet>(std::move(*rules));
}

std::string default_action_line(const RuleSet& rules) {
  return "vrax-client routing default action: " + rules.default_action().display();
}

}  // namespace vrax::routing
