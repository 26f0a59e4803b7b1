// What every connection handler of the proxy port shares: configuration,
// rules, the way to tunnel streams, the lookups, the active flag and the
// backoff table. Built once at start-up; read-only afterwards except for the
// flag and the table, which are safe to use from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bin/vrax-client/direct/direct_connect.hpp"
#include "bin/vrax-client/upstream/upstream_manager.hpp"
#include "vrax-cloak/mux/mux.hpp"
#include "vrax-config/client_config.hpp"
#include "vrax-core/bytes.hpp"
#include "vrax-routing/lib/route_decision.hpp"
#include "vrax-routing/lib/route_query.hpp"
#include "vrax-routing/lib/rule_set.hpp"

namespace vrax::inbound {

class BackoffTable;  // the listener's; the handlers only carry it

using upstream::OpenedStream;
using OpenResult = std::expected<OpenedStream, InboundError>;

// tunnel_opener: the upstream manager as the proxy port uses it. An error's
// text starts with the given context label.
class TunnelOpener {
 public:
  virtual ~TunnelOpener() = default;
  // open_stream: a stream on a pooled connection; `request` is an encoded OpenRequest.
  virtual asio::awaitable<OpenResult> open_stream(std::string context, std::string upstream_id, Bytes request) = 0;
  // open_dedicated_stream: a stream on a new connection of its own.
  virtual asio::awaitable<OpenResult> open_dedicated_stream(std::string context, std::string upstream_id,
                                                            Bytes request) = 0;
  virtual bool has_pool(std::string_view upstream_id) const = 0;
  // record_failure counts a failure on the upstream's health record.
  virtual asio::awaitable<void> record_failure(std::string upstream_id) = 0;
};

struct InboundContext {
  std::shared_ptr<const config::ClientConfig> config;
  std::shared_ptr<const routing::RuleSet> rules;
  std::shared_ptr<const routing::UpstreamHealthView> health;
  std::shared_ptr<TunnelOpener> tunnels;
  // The resolver's fake-IP pool; null stands for an empty pool.
  std::shared_ptr<const routing::FakeIpLookup> fake_ips;
  // Present when [dns] is configured.
  std::shared_ptr<DirectNameLookup> direct_lookup;
  std::shared_ptr<std::atomic<bool>> active;
  std::shared_ptr<BackoffTable> backoff;
  // Where the proxy port listens: direct connections there are refused.
  std::optional<asio::ip::tcp::endpoint> proxy_port;

  std::optional<std::string> name_for_fake_ip(const Ipv4& address) const {
    return fake_ips ? fake_ips->name_for_fake_ip(address) : std::nullopt;
  }
  routing::RouteDecision decide(const TargetAddress& target, std::uint16_t port) const {
    routing::RouteQuery query{target, port, std::nullopt, nullptr, false};
    return routing::decide(*rules, query, *config, *health);
  }
};

}  // namespace vrax::inbound
