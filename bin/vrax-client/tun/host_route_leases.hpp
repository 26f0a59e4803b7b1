// Host-route leases of direct egress: a /32 route through the physical
// gateway for each address that direct connections and lookups use, shared
// by everyone who needs it and kept for a linger after the last one lets go
// (and, for users that ask for it, until a deadline set when they took it),
// so that many short flows to one host do not add and delete its route over
// and over.
#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/command_runner.hpp"
#include "platform/route_commands.hpp"
#include "vrax-core/target_address.hpp"

namespace vrax::client::tun {

inline constexpr std::chrono::seconds default_lease_linger{120};

// HostRouteLeaseBook: the bookkeeping of the leases, without I/O or a clock
// of its own; every call that depends on time gets `now`. Not thread-safe:
// its owner serialises the calls.
class HostRouteLeaseBook {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  explicit HostRouteLeaseBook(Duration linger) : linger_(linger) {}

  enum class Step {
    Held,     // the route exists; the caller is a holder now
    Install,  // no route yet: the caller must install it, then report the outcome
    Wait,     // an installation is under way: the caller waits for its outcome
  };
  // acquire: the route stays while held and for the book's linger after the
  // last release. The second form also keeps it until at least now + linger,
  // whoever releases it when; a later acquisition can only extend that.
  Step acquire(Ipv4 address);
  Step acquire(Ipv4 address, TimePoint now, Duration linger);

  // install_succeeded: the route exists. It lingers from `now` until a
  // waiter takes it, so a route whose waiters all gave up still goes away.
  void install_succeeded(Ipv4 address, TimePoint now);
  // install_failed forgets the address: the next acquisition installs anew.
  void install_failed(Ipv4 address);
  // take makes a waiter of a successful installation a holder.
  void take(Ipv4 address);
  // release: one holder less; the last one starts the linger, which ends no
  // earlier than the deadline of the acquisitions.
  void release(Ipv4 address, TimePoint now);
  // expire: the addresses whose linger ended by `now`; they are forgotten and
  // their routes must be removed.
  std::vector<Ipv4> expire(TimePoint now);
  std::optional<TimePoint> next_expiry() const;
  // take_all forgets every address whose route exists and returns them.
  std::vector<Ipv4> take_all();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    bool installed = false;
    std::uint32_t holders = 0;
    TimePoint deadline{};                   // the latest now + linger of the acquisitions
    std::optional<TimePoint> linger_until;  // set while installed without holders
  };
  TimePoint linger_end(const Entry& entry, TimePoint now) const { return std::max(entry.deadline, now + linger_); }
  Duration linger_;
  std::map<Ipv4, Entry> entries_;
};

class HostRouteLeaseTable;

// HostRouteLease: one holder's share of a host route; movable, released when
// destroyed. A default-made lease holds nothing.
class HostRouteLease {
 public:
  HostRouteLease() = default;
  HostRouteLease(const std::shared_ptr<HostRouteLeaseTable>& table, Ipv4 address) : table_(table), address_(address) {}
  HostRouteLease(HostRouteLease&& other) noexcept = default;
  HostRouteLease& operator=(HostRouteLease&& other) noexcept;
  HostRouteLease(const HostRouteLease&) = delete;
  HostRouteLease& operator=(const HostRouteLease&) = delete;
  ~HostRouteLease();

  Ipv4 address() const { return address_; }

 private:
  void release();
  std::shared_ptr<HostRouteLeaseTable> table_;
  Ipv4 address_;
};

using LeaseResult = std::expected<HostRouteLease, platform::CommandError>;

// HostRouteLeaseTable: the leases on one physical gateway. Route commands run
// one at a time, in the order they were asked for, on the blocking pool; the
// bookkeeping runs on the table's own strand. Concurrent requesters of an
// address whose route is being installed wait for that installation and all
// see its outcome. Routes still lingering when the table is destroyed stay,
// as a killed process leaves them.
class HostRouteLeaseTable : public std::enable_shared_from_this<HostRouteLeaseTable> {
 public:
  // linger: how long a route stays after its last lease was released; only
  // tests shorten it.
  static std::shared_ptr<HostRouteLeaseTable> create(Ipv4 gateway, std::shared_ptr<platform::TunRouteCommands> commands,
                                                     asio::any_io_executor executor, asio::any_io_executor blocking,
                                                     std::chrono::steady_clock::duration linger = default_lease_linger);

  // acquire gives a lease on the host route of `address`, installing it
  // when there is none; the error is the failed installation's. With a
  // `linger`, the route also stays until that long after this acquisition
  // (the book's acquire); without, the table's linger after release alone.
  asio::awaitable<LeaseResult> acquire(Ipv4 address);
  asio::awaitable<LeaseResult> acquire(Ipv4 address, std::chrono::steady_clock::duration linger);

  // take_routes forgets every installed route and hands them to `then` (on
  // the table's strand), for the teardown of TUN mode to remove them.
  void take_routes(std::function<void(std::vector<platform::GatewayRoute>)> then);

  const Ipv4& gateway() const { return gateway_; }

 private:
  friend class HostRouteLease;
  struct PendingInstall;
  struct Command {
    bool install = false;
    Ipv4 address;
  };

  HostRouteLeaseTable(Ipv4 gateway, std::shared_ptr<platform::TunRouteCommands> commands,
                      asio::any_io_executor executor, asio::any_io_executor blocking,
                      std::chrono::steady_clock::duration linger);

  asio::awaitable<LeaseResult> acquire_on_strand(std::shared_ptr<HostRouteLeaseTable> self, Ipv4 address,
                                                 std::chrono::steady_clock::duration linger);
  void release(Ipv4 address);
  void queue(Command command);
  asio::awaitable<void> run_commands(std::shared_ptr<HostRouteLeaseTable> self);
  std::expected<void, platform::CommandError> run_now(const Command& command);
  void arm_expiry();

  const Ipv4 gateway_;
  std::shared_ptr<platform::TunRouteCommands> commands_;
  asio::strand<asio::any_io_executor> strand_;
  asio::any_io_executor blocking_;
  HostRouteLeaseBook book_;
  std::map<Ipv4, std::shared_ptr<PendingInstall>> pending_;
  std::deque<Command> commands_queued_;
  bool running_commands_ = false;
  asio::steady_timer expiry_;
  std::optional<std::chrono::steady_clock::time_point> armed_for_;
};

}  // namespace vrax::client::tun
