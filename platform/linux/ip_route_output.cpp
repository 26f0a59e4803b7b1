#include "platform/linux/ip_route_output.hpp"

#include <algorithm>

namespace vrax::platform {
namespace {

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(" \t\r", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(line.find_first_of(" \t\r", start), line.size());
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    visit(split_fields(text.substr(0, end)));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// The value after `key` among the fields after the destination.
std::optional<std::string_view> value_of(const std::vector<std::string_view>& fields, std::string_view key) {
  for (std::size_t i = 1; i + 1 < fields.size(); ++i) {
    if (fields[i] == key) return fields[i + 1];
  }
  return std::nullopt;
}

bool usable_gateway(const Ipv4& a) { return a != Ipv4{} && a.octets[0] != 127; }

}  // namespace

std::optional<DefaultRoute> parse_default_route(std::string_view output) {
  std::optional<DefaultRoute> found;
  for_each_line(output, [&](const std::vector<std::string_view>& fields) {
    if (found || fields.size() < 3 || fields[0] != "default" || fields[1] != "via") return;
    const auto gateway = parse_ipv4(fields[2]);
    if (!gateway || !usable_gateway(*gateway)) return;
    found = DefaultRoute{*gateway, std::string(value_of(fields, "dev").value_or(""))};
  });
  return found;
}

std::vector<InstalledRoute> parse_stale_half_default_routes(std::string_view output, Ipv4 tun_address,
                                                            std::string_view alias) {
  std::vector<InstalledRoute> routes;
  for_each_line(output, [&](const std::vector<std::string_view>& fields) {
    if (fields.empty() || (fields[0] != "0.0.0.0/1" && fields[0] != "128.0.0.0/1")) return;
    const auto via = value_of(fields, "via");
    const auto dev = value_of(fields, "dev");
    const auto src = value_of(fields, "src");
    const auto gateway = via ? parse_ipv4(*via) : std::nullopt;
    const bool ours = (dev && *dev == alias) || (gateway && *gateway == tun_address) ||
                      (src && parse_ipv4(*src) == std::optional<Ipv4>(tun_address));
    if (!ours) return;
    InstalledRoute route;
    route.cidr = std::string(fields[0]);
    if (gateway && *gateway != Ipv4{}) {
      route.next_hop = to_string(*gateway);
    } else if (dev) {
      route.next_hop = "0.0.0.0";
      route.interface_alias = std::string(*dev);
    } else {
      return;
    }
    const bool seen = std::ranges::any_of(
        routes, [&](const InstalledRoute& r) { return r.cidr == route.cidr && r.next_hop == route.next_hop; });
    if (!seen) routes.push_back(std::move(route));
  });
  return routes;
}

}  // namespace vrax::platform
