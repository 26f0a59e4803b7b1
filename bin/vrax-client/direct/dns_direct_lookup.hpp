// dns_direct_lookup: the direct DNS lookup (A records from the configured
// direct servers) behind the direct connector's lookup interface. Used when
// a [dns] section is configured.
#pragma once

#include "bin/vrax-client/direct/direct_connect.hpp"
#include "vrax-dns/lookup/direct_lookup.hpp"

namespace vrax::inbound {

class DnsDirectLookup final : public DirectNameLookup {
 public:
  explicit DnsDirectLookup(dns::DirectServerConfig servers) : servers_(std::move(servers)) {}

  asio::awaitable<std::expected<std::vector<IpAddress>, std::string>> lookup(std::string name) override {
    constexpr std::uint16_t qtype_a = 1;
    auto answer = co_await dns::direct_lookup(servers_, std::move(name), qtype_a);
    if (!answer) co_return std::unexpected(answer.error().to_string());
    co_return std::move(*answer);
  }

 private:
  dns::DirectServerConfig servers_;
};

}  // namespace vrax::inbound
