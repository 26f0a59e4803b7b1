// RoutingError: why the routing configuration could not be built. Each
// variant renders as one line beginning "routing: ".
#pragma once

#include <cstddef>
#include <string>

namespace vrax::routing {

struct RoutingError {
  enum class Kind {
    UnknownActionKind,  // text: the kind
    MissingUpstream,
    UpstreamNotAllowed,
    UnknownUpstream,    // text: the upstream id
    InvalidCidr,        // text: the CIDR as written
    NoMatchFields,      // rule
    Unreachable,        // rule, text: the reason
    GeositeLoad,        // text: path, detail: reason
    UnknownGeositeTag,  // text: the tag
    GeoipLoad,          // text: path, detail: reason
    GeoipPathMissing,
    InvalidCountryCode,  // text: the code as written
  };

  Kind kind;
  std::string text;
  std::string detail;
  std::size_t rule = 0;

  std::string message() const;
  friend bool operator==(const RoutingError&, const RoutingError&) = default;
};

}  // namespace vrax::routing
