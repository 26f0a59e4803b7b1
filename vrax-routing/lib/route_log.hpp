// The route log: decision lines and routing warnings on standard error.
// Direct, block and fallback lines and warnings always print; the rest only
// with verbose routes on (VRAX_VERBOSE_ROUTES, read at every line).
#pragma once

#include <optional>
#include <string_view>

namespace vrax::routing {

// verbose_routes_value decides the switch from the variable's value: absent
// is off; "0", "false" and "off" (exactly) are off; anything else, even
// empty, is on.
bool verbose_routes_value(std::optional<std::string_view> value);
bool verbose_routes_enabled();

bool route_log_should_print(std::string_view line, bool verbose);

// route_log_output applies the gate and writes the line whole.
void route_log_output(std::string_view line);

}  // namespace vrax::routing
