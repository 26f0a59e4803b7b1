// serve_mixed_inbound: the start-up entry point of the proxy port. Builds the
// connection handlers' shared context from the process's handles and runs
// the accept loop until accepting fails.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <memory>
#include <system_error>

#include "vrax-config/client_config.hpp"
#include "vrax-routing/lib/route_query.hpp"
#include "vrax-routing/lib/rule_set.hpp"

namespace vrax::upstream {
class UpstreamManager;
}

namespace vrax::inbound {

struct MixedInboundHandles {
  std::shared_ptr<const config::ClientConfig> config;
  std::shared_ptr<const routing::RuleSet> rules;
  std::shared_ptr<upstream::UpstreamManager> upstreams;
  // The resolver's fake-IP pool (an empty one without [dns]); null stands for an empty pool.
  std::shared_ptr<const routing::FakeIpLookup> fake_ips;
  std::shared_ptr<std::atomic<bool>> active;
};

// serve_mixed_inbound returns the accept error; the direct lookup is used
// when the configuration has a [dns] section.
asio::awaitable<std::error_code> serve_mixed_inbound(asio::ip::tcp::acceptor listener, MixedInboundHandles handles);

}  // namespace vrax::inbound
