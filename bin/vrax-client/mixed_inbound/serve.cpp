#include "bin/vrax-client/mixed_inbound/serve.hpp"

#include "bin/vrax-client/direct/dns_direct_lookup.hpp"
#include "bin/vrax-client/mixed_inbound/backoff_table.hpp"
#include "bin/vrax-client/mixed_inbound/mixed_inbound.hpp"
#include "bin/vrax-client/mixed_inbound/upstream_tunnels.hpp"

namespace vrax::inbound {

asio::awaitable<std::error_code> serve_mixed_inbound(asio::ip::tcp::acceptor listener, MixedInboundHandles handles) {
  auto context = std::make_shared<InboundContext>();
  context->config = handles.config;
  context->rules = handles.rules;
  context->health = handles.upstreams;
  context->tunnels = std::make_shared<UpstreamTunnels>(handles.upstreams);
  context->fake_ips = handles.fake_ips;
  if (handles.config->dns)
    context->direct_lookup = std::make_shared<DnsDirectLookup>(dns::direct_server_config(handles.config->dns));
  context->active = handles.active;
  context->backoff = std::make_shared<BackoffTable>();
  asio::error_code ec;
  if (const auto bound = listener.local_endpoint(ec); !ec) context->proxy_port = bound;
  co_return co_await run_mixed_inbound(listener, std::move(context));
}

}  // namespace vrax::inbound
