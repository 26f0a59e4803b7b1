// FakeCommands: route commands that touch no system table, for the tests of
// what runs them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/route_commands.hpp"

namespace vrax_test {

using vrax::Ipv4;
using vrax::platform::CommandError;

// FakeCommands records the gateway-route commands; installations wait at a
// gate while it is closed and fail while `fail` is set.
class FakeCommands final : public vrax::platform::TunRouteCommands {
 public:
  // Later installations block in replace_gateway_route until open_gate. One that has already
  // passed its wait is not held back.
  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    // The notification comes after the lock is released, so a woken installation can take the
    // mutex at once.
    changed_.notify_all();
  }
  // The flag is read after the gate, so a test can still decide the outcome of an installation
  // that is already waiting there.
  void fail_installs(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  // Returns a copy taken under the lock, so the caller can look through it while other threads go
  // on recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::expected<void, std::string> add_gateway_route(const vrax::platform::GatewayRoute&) override { return {}; }
  std::expected<void, CommandError> replace_gateway_route(std::string_view cidr, Ipv4 via) override {
    std::unique_lock lock(mutex_);
    // The call is recorded before the wait, so a test can see in calls() that an installation has
    // begun while the gate still holds it.
    calls_.push_back("replace " + std::string(cidr) + " via " + vrax::to_string(via));
    changed_.notify_all();
    // The wait gives up the mutex, which lets open_gate, fail_installs, calls and deletions run
    // meanwhile. With the gate open it returns at once.
    changed_.wait(lock, [&] { return gate_open_; });
    if (fail_) return std::unexpected(CommandError::failed("ip route replace " + std::string(cidr), 2, "no"));
    return {};
  }
  // Deletions are recorded in the same list, in order with the installations, but neither wait at
  // the gate nor fail.
  std::expected<void, CommandError> delete_gateway_route(std::string_view cidr, std::string_view via) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("delete " + std::string(cidr) + " via " + std::string(via));
    return {};
  }
  std::expected<void, CommandError> replace_adapter_route(std::string_view, std::string_view) override { return {}; }
  std::expected<void, CommandError> delete_adapter_route(std::string_view, std::string_view) override { return {}; }
  std::expected<void, CommandError> set_adapter_address(std::string_view, Ipv4, std::uint8_t) override { return {}; }
  std::expected<vrax::platform::DnsSetting, CommandError> set_dns_servers(std::string_view,
                                                                          std::span<const vrax::IpAddress>) override {
    return vrax::platform::DnsSetting::Applied;
  }
  std::expected<void, CommandError> add_ipv6_blackhole(std::string_view) override { return {}; }
  std::expected<void, CommandError> delete_ipv6_blackhole(std::string_view) override { return {}; }
  std::optional<vrax::platform::DefaultRoute> discover_default_route() override { return std::nullopt; }
  std::vector<vrax::platform::InstalledRoute> stale_half_default_routes(Ipv4, std::string_view) override { return {}; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool gate_open_ = true;
  bool fail_ = false;
  std::vector<std::string> calls_;
};

}  // namespace vrax_test
