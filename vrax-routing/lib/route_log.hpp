// The route log: decision lines and routing warnings on standard error.
// Direct, block and fallback lines and warnings always print; the rest only
// with verbose routes on (VRAX_VERBOSE_ROUTES, read at every line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrax::routing {

// RouteLogLine: one line as the decision wrote it, with the kind that gates it.
struct RouteLogLine {
  enum class Kind : std::uint8_t {
    Tunnel,    // tunnel(id), also pinned or degraded without a fallback: verbose only
    Direct,    // -> direct
    Block,     // -> block
    Fallback,  // degraded, sent to the fallback tunnel
    Warning,   // "warn: ..."
  };
  Kind kind;
  std::string text;
  friend bool operator==(const RouteLogLine&, const RouteLogLine&) = default;
};

// verbose_routes_value decides the switch from the variable's value: absent
// is off; "0", "false" and "off" (exactly) are off; anything else, even
// empty, is on.
bool verbose_routes_value(std::optional<std::string_view> value);
bool verbose_routes_enabled();

bool route_log_should_print(RouteLogLine::Kind kind, bool verbose);

// route_log_output applies the gate and writes the line whole.
void route_log_output(const RouteLogLine& line);
// route_log_warning writes a "warn: " line, which always prints.
void route_log_warning(std::string_view line);

}  // namespace vrax::routing
