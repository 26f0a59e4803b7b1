#include "vrax-dns/lookup/direct_servers.hpp"

#include <algorithm>

#include "vrax/deployment.hpp"

namespace vrax::dns {
namespace {

void add_unique(std::vector<SocketAddress>& list, std::optional<SocketAddress> a) {
  if (a && std::find(list.begin(), list.end(), *a) == list.end()) list.push_back(*a);
}

}  // namespace

DirectServerConfig direct_server_config(const std::optional<config::DnsConfig>& dns) {
  DirectServerConfig out;
  std::optional<SocketAddress> first;
  if (dns && dns->upstream_direct) first = parse_socket_address(*dns->upstream_direct);
  if (!first) first = parse_socket_address(deployment::direct_dns_default);
  add_unique(out.servers, first);
  for (auto text : deployment::direct_dns_fallbacks) add_unique(out.servers, parse_socket_address(text));
  return out;
}

}  // namespace vrax::dns
