#include "tools/vrax-ctl/status_table.hpp"

#include <algorithm>
#include <vector>

namespace vrax::ctl {

namespace {

std::string text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "-";
  return v.dump();
}

std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

std::string render_status(const nlohmann::json& status) {
  std::string out;
  out += "active:           " + text_of(status.value("active", nlohmann::json())) + "\n";
  out += "mode:             " + text_of(status.value("mode", nlohmann::json())) + "\n";
  out += "default action:   " + text_of(status.value("default_action", nlohmann::json())) + "\n";
  out += "active upstream:  " + text_of(status.value("active_upstream_id", nlohmann::json())) + "\n";

  std::vector<std::vector<std::string>> rows{{"UPSTREAM", "SERVER", "TLS", "WARM", "LAST ERROR"}};
  const auto upstreams = status.value("upstreams", nlohmann::json::array());
  for (const auto& u : upstreams) {
    rows.push_back({text_of(u.value("id", nlohmann::json())), text_of(u.value("server", nlohmann::json())),
                    text_of(u.value("tls_mode", nlohmann::json())),
                    text_of(u.value("warm_connections", nlohmann::json())),
                    text_of(u.value("last_error", nlohmann::json()))});
  }
  std::vector<std::size_t> widths(5, 0);
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
  out += "\n";
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) line += i + 1 < r.size() ? pad(r[i], widths[i] + 2) : r[i];
    out += line + "\n";
  }

  std::string counters;
  const auto counter_values = status.value("transport_counters", nlohmann::json::object());
  for (const auto& [name, value] : counter_values.items())
    if (!(value.is_number() && value.get<std::uint64_t>() == 0))
      counters += "  " + pad(name, 28) + text_of(value) + "\n";
  out += "\ncounters (non-zero):\n" + (counters.empty() ? std::string("  none\n") : counters);

  if (auto w = status.value("tanquil_warning", nlohmann::json()); !w.is_null())
    out += "\nwarning: " + text_of(w) + "\n";
  return out;
}

}  // namespace vrax::ctl
