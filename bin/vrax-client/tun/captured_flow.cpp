#include "bin/vrax-client/tun/captured_flow.hpp"

#include <utility>

#include "bin/vrax-client/tun/on_blocking.hpp"
#include "vrax-core/fake_ip_range.hpp"
#include "vrax-core/socket_address.hpp"

namespace vrax::client::tun {

std::optional<TargetAddress> captured_target(const vrax::tun::FlowKey& flow, const dns::FakeIpPool* fake_ips) {
  if (!is_fake_ip(flow.dst)) return flow.dst;
  auto name = fake_ips ? fake_ips->name_for_fake_ip(flow.dst) : std::nullopt;
  if (!name) return std::nullopt;
  return Domain{std::move(*name)};
}

asio::awaitable<std::optional<std::string>> owning_process(const TunRelayServices& services,
                                                           const vrax::tun::FlowKey& flow) {
  if (!services.process_name_of) co_return std::nullopt;
  const SocketAddress local{IpAddress{flow.src}, flow.src_port};
  co_return co_await on_blocking(services.blocking, [&] { return services.process_name_of(local); });
}

}  // namespace vrax::client::tun
