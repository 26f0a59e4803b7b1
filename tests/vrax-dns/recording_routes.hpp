// A route-command table that records what it is asked to install and fails
// for the addresses it is told to.
#pragma once

#include <mutex>
#include <set>
#include <vector>

#include "platform/route_commands.hpp"

namespace dns_test {

class RecordingRoutes final : public vrax::platform::RouteCommands {
 public:
  std::expected<void, std::string> add_gateway_route(const vrax::platform::GatewayRoute& route) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(route);
    if (failing_.contains(route.network))
      return std::unexpected(std::string("RTNETLINK answers: Network is unreachable"));
    return {};
  }
  void fail_for(vrax::Ipv4 address) {
    std::lock_guard lock(mutex_);
    failing_.insert(address);
  }
  std::vector<vrax::platform::GatewayRoute> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<vrax::platform::GatewayRoute> asked_;
  std::set<vrax::Ipv4> failing_;
};

}  // namespace dns_test
