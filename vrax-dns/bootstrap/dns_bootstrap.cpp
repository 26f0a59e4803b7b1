#include "vrax-dns/bootstrap/dns_bootstrap.hpp"

#include <algorithm>

#include "vrax-dns/bootstrap/server_text.hpp"
#include "vrax-dns/lookup/direct_lookup.hpp"
#include "vrax-dns/wire/dns_message.hpp"

namespace vrax::dns {

std::string ServerAddressError::to_string() const {
  switch (kind) {
    case Kind::InvalidPort: return "invalid server port";
    case Kind::NoIpv4Address: return "no IPv4 address for `" + host + "`";
    case Kind::Lookup: return lookup.to_string();
  }
  return "invalid server port";
}

std::string UpstreamAddressError::to_string() const {
  return "server address `" + server + "` did not resolve: " + cause.to_string();
}

asio::awaitable<std::expected<ServerAddresses, ServerAddressError>> resolve_server(std::string server_text,
                                                                                   DirectServerConfig dns) {
  using Kind = ServerAddressError::Kind;
  auto split = split_server_text(server_text);
  if (!split) co_return std::unexpected(ServerAddressError{Kind::InvalidPort, {}, {}});
  if (auto ip = parse_ip_address(split->host)) co_return ServerAddresses{SocketAddress{*ip, split->port}};

  auto answers = co_await direct_lookup(std::move(dns), split->host, qtype_a);
  if (!answers) co_return std::unexpected(ServerAddressError{Kind::Lookup, split->host, answers.error()});
  ServerAddresses out;
  for (const auto& ip : *answers) {
    if (!ip.is_v4()) continue;
    SocketAddress a{ip, split->port};
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.empty()) co_return std::unexpected(ServerAddressError{Kind::NoIpv4Address, split->host, {}});
  co_return out;
}

asio::awaitable<std::expected<ServerAddresses, UpstreamAddressError>> resolve_server_or_fail(
    config::UpstreamConfig upstream, DirectServerConfig dns) {
  if (!upstream.pinned_addresses.empty()) co_return upstream.pinned_addresses;
  auto resolved = co_await resolve_server(upstream.server, std::move(dns));
  if (!resolved) co_return std::unexpected(UpstreamAddressError{upstream.server, resolved.error()});
  co_return std::move(*resolved);
}

std::string pinned_line(const config::UpstreamConfig& upstream) {
  std::string list = "[";
  for (const auto& a : upstream.pinned_addresses) {
    if (list.size() > 1) list += ", ";
    list += a.to_string();
  }
  return "upstream `" + upstream.id + "` pinned to " + list + "]";
}

asio::awaitable<void> pin_upstream_addresses(std::vector<config::UpstreamConfig>& upstreams, DirectServerConfig dns,
                                             LineWriter write_line) {
  for (auto& upstream : upstreams) {
    auto resolved = co_await resolve_server(upstream.server, dns);
    if (resolved) {
      upstream.pinned_addresses = std::move(*resolved);
    } else {
      write_line("warn: upstream `" + upstream.id + "` startup DNS lookup failed (" + resolved.error().to_string() +
                 "); falling back to live DNS on demand");
    }
  }
  for (const auto& upstream : upstreams) {
    if (!upstream.pinned_addresses.empty()) write_line(pinned_line(upstream));
  }
}

}  // namespace vrax::dns
