// The relay of one captured TCP connection: it finds the target (a fake IP
// is turned back into its name), asks the router, and joins the connection
// to a tunnel stream or a direct connection, or closes it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bin/vrax-client/direct/direct_connect.hpp"
#include "bin/vrax-client/direct/inbound_context.hpp"
#include "bin/vrax-client/tun/host_route_leases.hpp"
#include "platform/route_commands.hpp"
#include "vrax-config/client_config.hpp"
#include "vrax-core/socket_address.hpp"
#include "vrax-dns/pool/fake_ip_pool.hpp"
#include "vrax-routing/lib/route_decision.hpp"
#include "vrax-routing/lib/rule_set.hpp"
#include "vrax-tun/proxy/captured_tcp_stream.hpp"

namespace vrax::upstream {
class UpstreamManager;
}

namespace vrax::client::tun {

// process_name_of: the lower-cased name of the program that owns a local
// socket, when it can be found. It reads system tables and blocks, so the
// relay calls it on the blocking pool.
using ProcessNameLookup = std::function<std::optional<std::string>(const SocketAddress& local)>;

struct TunRelayServices {
  std::shared_ptr<const config::ClientConfig> config;
  std::shared_ptr<const routing::RuleSet> router;
  std::shared_ptr<upstream::UpstreamManager> upstreams;
  std::shared_ptr<dns::FakeIpPool> fake_ips;
  ProcessNameLookup process_name_of;  // empty: flows are not attributed
  // The physical default route (gateway and device) found at TUN start-up;
  // direct connections leave through it. Absent when none was found.
  std::optional<platform::DefaultRoute> physical_route;
  // The leases on host routes through that gateway; null: direct connections
  // install no routes.
  std::shared_ptr<HostRouteLeaseTable> host_routes;
  asio::any_io_executor blocking;  // the blocking pool
};

// TcpRelayEgress: the relay's ways out, built once from the services (the
// upstream manager, the direct DNS lookup) and shared by every connection;
// tests hand in fakes.
struct TcpRelayEgress {
  std::shared_ptr<inbound::TunnelOpener> tunnels;
  std::shared_ptr<const routing::UpstreamHealthView> health;
  // Resolves the names of direct connections (A records): through the
  // physical gateway when it is known.
  std::shared_ptr<inbound::DirectNameLookup> direct_names;
};

TcpRelayEgress egress_from(const TunRelayServices& services);

// start_tcp_relay runs the relay of `stream` as its own task on a strand of
// `executor`. The task always ends with stream->close(): a FIN, never a RST.
void start_tcp_relay(asio::any_io_executor executor, std::shared_ptr<vrax::tun::CapturedTcpStream> stream,
                     std::shared_ptr<const TunRelayServices> services, TcpRelayEgress egress);

}  // namespace vrax::client::tun
