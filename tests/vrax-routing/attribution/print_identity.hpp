// Readable failures: GoogleTest shows a ProcessIdentity as {"name", pid}.
#pragma once

#include <ostream>

#include "vrax-routing/attribution/process_attribution.hpp"

namespace vrax::routing {

inline std::ostream& operator<<(std::ostream& out, const ProcessIdentity& identity) {
  return out << "{\"" << identity.name << "\", " << identity.pid << "}";
}

}  // namespace vrax::routing
