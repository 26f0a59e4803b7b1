// Which local program owns a captured flow: the local socket address is
// looked up in the system's TCP, then UDP, socket tables and the owning
// process's executable name is taken, lower-cased. Two short-lived caches
// keep the tables from being read for every packet.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/socket_owners.hpp"
#include "vrax-core/socket_address.hpp"
#include "vrax-routing/attribution/expiring_cache.hpp"

namespace vrax::routing {

struct ProcessIdentity {
  std::string name;  // ASCII lower case; empty when the process was gone
  std::uint32_t pid = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

struct SocketAddressHash {
  std::size_t operator()(const SocketAddress& address) const;
};

// ProcessAttribution is safe to share between threads. attribute() reads
// the system's tables when its caches miss, which blocks: run it on the
// blocking pool, never on the event loop.
class ProcessAttribution {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration found_ttl = std::chrono::seconds(8);
  static constexpr Clock::duration not_found_ttl = std::chrono::seconds(1);
  static constexpr Clock::duration pid_ttl = std::chrono::seconds(5);

  explicit ProcessAttribution(std::shared_ptr<platform::SocketOwners> owners,
                              std::function<Clock::time_point()> now = Clock::now);

  // attribute: the process that owns the socket bound to exactly `local`
  // (a socket bound to the wildcard address does not match a specific one);
  // none when no socket matches or the tables cannot be read.
  std::optional<ProcessIdentity> attribute(const SocketAddress& local);

  std::size_t cached_flows() const { return flows_.size(); }
  std::size_t cached_processes() const { return names_.size(); }

 private:
  std::optional<ProcessIdentity> look_up(const SocketAddress& local);
  std::string name_of(std::uint32_t pid);

  std::shared_ptr<platform::SocketOwners> owners_;
  std::function<Clock::time_point()> now_;
  ExpiringCache<SocketAddress, std::optional<ProcessIdentity>, SocketAddressHash> flows_;
  ExpiringCache<std::uint32_t, std::string> names_;
};

// make_system_process_attribution reads this machine's socket tables.
std::shared_ptr<ProcessAttribution> make_system_process_attribution();

}  // namespace vrax::routing
