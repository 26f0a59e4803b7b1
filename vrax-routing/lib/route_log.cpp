#include "vrax-routing/lib/route_log.hpp"

#include <cstdlib>

#include "vrax-core/output.hpp"

namespace vrax::routing {

bool verbose_routes_value(std::optional<std::string_view> value) {
  if (!value) return false;
  return *value != "0" && *value != "false" && *value != "off";
}

bool verbose_routes_enabled() {
  const char* value = std::getenv("VRAX_VERBOSE_ROUTES");
  return verbose_routes_value(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool route_log_should_print(RouteLogLine::Kind kind, bool verbose) {
  return kind != RouteLogLine::Kind::Tunnel || verbose;
}

void route_log_output(const RouteLogLine& line) {
  // Cheap checks first: the environment is read only when the line needs it.
  if (!route_log_should_print(line.kind, false) && !verbose_routes_enabled()) return;
  write_stderr_line(line.text);
}

void route_log_warning(std::string_view line) { write_stderr_line(line); }

}  // namespace vrax::routing
