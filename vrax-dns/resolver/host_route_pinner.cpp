#include "vrax-dns/resolver/host_route_pinner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "vrax-core/output.hpp"
#include "vrax-core/socket_address.hpp"

namespace vrax::dns {

HostRoutePinner::HostRoutePinner(Ipv4 gateway, std::shared_ptr<platform::RouteCommands> routes,
                                 asio::any_io_executor blocking)
    : gateway_(gateway), routes_(std::move(routes)), blocking_(std::move(blocking)) {}

asio::awaitable<void> HostRoutePinner::pin_host_routes(std::vector<Ipv4> addresses) {
  if (addresses.empty()) co_return;
  // The commands block; the answer waits for them on the blocking pool.
  co_await asio::co_spawn(
      blocking_,
      [this, &addresses]() -> asio::awaitable<void> {
        pin_now(addresses);
        co_return;
      },
      asio::use_awaitable);
}

void HostRoutePinner::pin_now(const std::vector<Ipv4>& addresses) {
  std::lock_guard lock(mutex_);
  for (const auto& address : addresses) {
    const platform::GatewayRoute route{address, 32, gateway_};
    if (auto ok = routes_->add_gateway_route(route); ok) {
      installed_.push_back(route);
    } else {
      write_stderr_line("vrax-dns: /32 bypass route " + to_string(address) + "/32 via " + to_string(gateway_) +
                        " failed: " + ok.error());
    }
  }
}

std::vector<platform::GatewayRoute> HostRoutePinner::installed() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

}  // namespace vrax::dns
