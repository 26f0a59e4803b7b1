/*
 * Changes and reads routes, adapter addresses and DNS servers through the ip and resolvectl
 * commands. Each method builds an argument vector and hands it to the one CommandRunner that the
 * factory functions put in: the system's own or the caller's. Methods that change something keep
 * only success or the error, while the two that read pass the output to the ip route parsers and
 * answer with nothing when the command fails. No installed route is remembered here, so a caller
 * has to name it again to delete it.
 */
#include "platform/route_commands.hpp"

#include <cerrno>

#include "platform/linux/ip_route_output.hpp"

namespace vrax::platform {
namespace {

// Drops the output of a successful command and passes an error on unchanged.
std::expected<void, CommandError> ran(const std::expected<std::string, CommandError>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

class IpRouteCommands final : public TunRouteCommands {
 public:
  explicit IpRouteCommands(CommandRunner runner) : run_(std::move(runner)) {}

  std::expected<void, std::string> add_gateway_route(const GatewayRoute& route) override {
    // replace also succeeds when the route is already there, where add would fail, so the call can
    // be repeated. Metric 1 makes this route win over one to the same network with a higher
    // metric.
    auto result = run_({"ip", "route", "replace", to_string(route.network) + "/" + std::to_string(route.prefix_len),
                        "via", to_string(route.gateway), "metric", "1"});
    if (result) return {};
    // The resolver shows the command's own words.
    const auto& error = result.error();
    // An Io error has its text in message, so the tool's name is put in front. Otherwise the
    // command's error output is used, and the exit status only when that output is empty.
    if (error.kind == CommandError::Kind::Io) return std::unexpected("ip: " + error.message);
    if (!error.errors.empty()) return std::unexpected(error.errors);
    return std::unexpected("ip exited with status " + std::to_string(error.exit_code));
  }

  std::expected<void, CommandError> replace_gateway_route(std::string_view cidr, Ipv4 gateway) override {
    // A cidr that does not parse is answered with the parser's error before any command runs.
    const auto parsed = parse_cidr(cidr);
    if (!parsed) return std::unexpected(parsed.error());
    return ran(run_({"ip", "route", "replace", text_of(*parsed), "via", to_string(gateway), "metric", "1"}));
  }

  std::expected<void, CommandError> delete_gateway_route(std::string_view cidr, std::string_view gateway) override {
    const auto parsed = parse_cidr(cidr);
    if (!parsed) return std::unexpected(parsed.error());
    // No metric is named, so ip picks the route by destination and gateway, whatever its metric.
    return ran(run_({"ip", "route", "del", text_of(*parsed), "via", std::string(gateway)}));
  }

  std::expected<void, CommandError> replace_adapter_route(std::string_view cidr, std::string_view alias) override {
    // Here cidr goes on as it stands, without parse_cidr, so ip is what judges it.
    return ran(run_({"ip", "route", "replace", std::string(cidr), "dev", std::string(alias), "metric", "1"}));
  }

  std::expected<void, CommandError> delete_adapter_route(std::string_view cidr, std::string_view alias) override {
    return ran(run_({"ip", "route", "del", std::string(cidr), "dev", std::string(alias)}));
  }

  std::expected<void, CommandError> set_adapter_address(std::string_view alias, Ipv4 address,
                                                        std::uint8_t prefix_len) override {
    const auto added = run_(
        {"ip", "addr", "replace", to_string(address) + "/" + std::to_string(prefix_len), "dev", std::string(alias)});
    // The link is brought up only once it has its address. If bringing it up fails, the address
    // stays on the adapter.
    if (!added) return std::unexpected(added.error());
    return ran(run_({"ip", "link", "set", std::string(alias), "up"}));
  }

  std::expected<DnsSetting, CommandError> set_dns_servers(std::string_view alias,
                                                          std::span<const IpAddress> servers) override {
    std::vector<std::string> argv{"resolvectl", "dns", std::string(alias)};
    // Of three servers only the first two reach the command, in the order given.
    for (std::size_t i = 0; i < servers.size() && i < 2; ++i) argv.push_back(servers[i].to_string());
    const auto result = run_(argv);
    if (result) return DnsSetting::Applied;
    // A missing resolvectl is an outcome of its own and not an error, so the caller can tell it
    // from a resolvectl that ran and failed.
    if (result.error().kind == CommandError::Kind::Io && result.error().code == std::errc::no_such_file_or_directory) {
      return DnsSetting::NoResolverTool;
    }
    return std::unexpected(result.error());
  }

  std::expected<void, CommandError> add_ipv6_blackhole(std::string_view prefix) override {
    // The kernel silently drops packets that match a blackhole route. add, unlike replace, fails
    // if the same route exists, and the caller gets that error.
    return ran(run_({"ip", "-6", "route", "add", "blackhole", std::string(prefix)}));
  }

  std::expected<void, CommandError> delete_ipv6_blackhole(std::string_view prefix) override {
    return ran(run_({"ip", "-6", "route", "del", "blackhole", std::string(prefix)}));
  }

  std::optional<DefaultRoute> discover_default_route() override {
    const auto output = run_({"ip", "-4", "route", "show", "default"});
    // The reason for the failure ends here; the caller sees only nullopt.
    if (!output) return std::nullopt;
    return parse_default_route(*output);
  }

  std::vector<InstalledRoute> stale_half_default_routes(Ipv4 tun_address, std::string_view alias) override {
    const auto output = run_({"ip", "-4", "route", "show"});
    // An empty list can therefore also mean that the routes could not be read.
    if (!output) return {};
    return parse_stale_half_default_routes(*output, tun_address, alias);
  }

 private:
  // Rebuilds the text from the parsed parts, so ip gets the parser's form of the network and not
  // the caller's spelling.
  static std::string text_of(const Cidr& cidr) { return cidr.network + "/" + std::to_string(cidr.prefix_len); }

  CommandRunner run_;
};

}  // namespace

std::shared_ptr<TunRouteCommands> system_route_commands() {
  return std::make_shared<IpRouteCommands>(system_command_runner());
}

std::shared_ptr<TunRouteCommands> route_commands_with_runner(CommandRunner runner) {
  return std::make_shared<IpRouteCommands>(std::move(runner));
}

}  // namespace vrax::platform
