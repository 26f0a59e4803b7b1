#include "vrax-routing/lib/routing_error.hpp"

namespace vrax::routing {

std::string RoutingError::message() const {
  const std::string n = std::to_string(rule);
  switch (kind) {
    case Kind::UnknownActionKind: return "routing: unknown action kind `" + text + "`";
    case Kind::MissingUpstream: return "routing: proxy/chain action without `upstream`";
    case Kind::UpstreamNotAllowed: return "routing: `upstream` only applies to proxy/chain actions";
    case Kind::UnknownUpstream: return "routing: unknown upstream `" + text + "`";
    case Kind::InvalidCidr: return "routing: invalid CIDR `" + text + "`";
    case Kind::NoMatchFields: return "routing: rule #" + n + " declares no match_* fields";
    case Kind::Unreachable: return "routing: rule #" + n + " is unreachable: " + text;
    case Kind::GeositeLoad: return "routing: failed to load geosite `" + text + "`: " + detail;
    case Kind::UnknownGeositeTag: return "routing: match_geosite references unknown tag `" + text + "`";
    case Kind::GeoipLoad: return "routing: failed to load geoip `" + text + "`: " + detail;
    case Kind::GeoipPathMissing: return "routing: match_geoip used but `geoip_db_path` is not set";
    case Kind::InvalidCountryCode:
      return "routing: invalid ISO 3166-1 country code `" + text + "` (expected two letters)";
  }
  return "routing: unknown error";
}

}  // namespace vrax::routing
