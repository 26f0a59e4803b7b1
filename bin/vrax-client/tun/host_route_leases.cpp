/*
 * Keeps /32 routes through one gateway in place while leases need them and for a linger
 * afterwards. The book decides from its entry for each address, and the table turns those
 * decisions into route commands that run off the strand. A caller that finds no installed route
 * waits on a timer in pending_ until run_commands has an outcome, then becomes a holder. The last
 * release starts the linger, and one shared timer later expires such routes and queues their
 * removal. The book, pending_ and the command queue are used without a lock because they are
 * touched on the strand only.
 */
#include "bin/vrax-client/tun/host_route_leases.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "bin/vrax-client/tun/on_blocking.hpp"
#include "vrax-core/socket_address.hpp"

namespace vrax::client::tun {

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string host_cidr(Ipv4 address) { return to_string(address) + "/32"; }

}  // namespace

// The default time point and empty linger cannot raise a deadline, so this form leaves the end of
// the route to the linger after release.
HostRouteLeaseBook::Step HostRouteLeaseBook::acquire(Ipv4 address) { return acquire(address, TimePoint{}, {}); }

HostRouteLeaseBook::Step HostRouteLeaseBook::acquire(Ipv4 address, TimePoint now, Duration linger) {
  // try_emplace leaves an existing entry untouched, so `added` singles out the one caller that
  // must install the route.
  auto [at, added] = entries_.try_emplace(address);
  Entry& entry = at->second;
  // The deadline only moves forward: a linger of 300 s asked for at 0 s and one of 60 s asked for
  // at 10 s leave it at 300 s. This comes before the early returns so that waiting callers extend
  // it too.
  entry.deadline = std::max(entry.deadline, now + linger);
  // Callers told to install or wait are not counted as holders yet; take counts them once the
  // route exists.
  if (added) return Step::Install;
  if (!entry.installed) return Step::Wait;
  ++entry.holders;
  // A held route must have no expiry, or expire would hand it out for removal while in use.
  entry.linger_until.reset();
  return Step::Held;
}

void HostRouteLeaseBook::install_succeeded(Ipv4 address, TimePoint now) {
  auto at = entries_.find(address);
  if (at == entries_.end()) return;
  at->second.installed = true;
  if (at->second.holders == 0) at->second.linger_until = linger_end(at->second, now);
}

void HostRouteLeaseBook::install_failed(Ipv4 address) { entries_.erase(address); }

void HostRouteLeaseBook::take(Ipv4 address) {
  auto at = entries_.find(address);
  if (at == entries_.end() || !at->second.installed) return;
  ++at->second.holders;
  at->second.linger_until.reset();
}

void HostRouteLeaseBook::release(Ipv4 address, TimePoint now) {
  auto at = entries_.find(address);
  // A release may come for an address the book has forgotten, as after take_all. The check for
  // zero also keeps the unsigned count from wrapping.
  if (at == entries_.end() || at->second.holders == 0) return;
  // With a book linger of 120 s, a last release at 50 s gives an expiry at 170 s, or at 300 s if
  // that is the entry's deadline.
  if (--at->second.holders == 0) at->second.linger_until = linger_end(at->second, now);
}

std::vector<Ipv4> HostRouteLeaseBook::expire(TimePoint now) {
  std::vector<Ipv4> gone;
  std::erase_if(entries_, [&](const auto& item) {
    const auto& until = item.second.linger_until;
    // An expiry equal to `now` counts as ended. Entries with holders or with an installation under
    // way have no expiry and stay.
    if (!until || *until > now) return false;
    gone.push_back(item.first);
    return true;
  });
  return gone;
}

std::optional<HostRouteLeaseBook::TimePoint> HostRouteLeaseBook::next_expiry() const {
  std::optional<TimePoint> next;
  for (const auto& [address, entry] : entries_) {
    if (entry.linger_until && (!next || *entry.linger_until < *next)) next = entry.linger_until;
  }
  return next;
}

std::vector<Ipv4> HostRouteLeaseBook::take_all() {
  std::vector<Ipv4> taken;
  std::erase_if(entries_, [&](const auto& item) {
    // An address still being installed stays in the book, so that install_succeeded and take find
    // its entry afterwards.
    if (!item.second.installed) return false;
    taken.push_back(item.first);
    return true;
  });
  return taken;
}

HostRouteLease& HostRouteLease::operator=(HostRouteLease&& other) noexcept {
  // Without this check, assigning a lease to itself would release its share. Moving table_ leaves
  // `other` empty, so its destructor releases nothing.
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    address_ = other.address_;
  }
  return *this;
}

HostRouteLease::~HostRouteLease() { release(); }

void HostRouteLease::release() {
  if (!table_) return;
  table_->release(address_);
  table_.reset();
}

// PendingInstall: the waiters of one installation. `done` never expires by
// itself; cancelling it wakes every waiter once the outcome is set.
struct HostRouteLeaseTable::PendingInstall {
  explicit PendingInstall(const asio::any_io_executor& strand)
      : done(strand, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer done;
  std::optional<std::expected<void, platform::CommandError>> outcome;
};

std::shared_ptr<HostRouteLeaseTable> HostRouteLeaseTable::create(Ipv4 gateway,
                                                                 std::shared_ptr<platform::TunRouteCommands> commands,
                                                                 asio::any_io_executor executor,
                                                                 asio::any_io_executor blocking,
                                                                 std::chrono::steady_clock::duration linger) {
  // The private constructor is out of reach of std::make_shared; the shared_ptr is needed for
  // shared_from_this and weak_from_this.
  return std::shared_ptr<HostRouteLeaseTable>(
      new HostRouteLeaseTable(gateway, std::move(commands), std::move(executor), std::move(blocking), linger));
}

HostRouteLeaseTable::HostRouteLeaseTable(Ipv4 gateway, std::shared_ptr<platform::TunRouteCommands> commands,
                                         asio::any_io_executor executor, asio::any_io_executor blocking,
                                         std::chrono::steady_clock::duration linger)
    : gateway_(gateway),
      commands_(std::move(commands)),
      strand_(asio::make_strand(std::move(executor))),
      blocking_(std::move(blocking)),
      book_(linger),
      expiry_(strand_) {}

asio::awaitable<LeaseResult> HostRouteLeaseTable::acquire(Ipv4 address) {
  co_return co_await acquire(address, std::chrono::steady_clock::duration::zero());
}

asio::awaitable<LeaseResult> HostRouteLeaseTable::acquire(Ipv4 address, std::chrono::steady_clock::duration linger) {
  // The table goes along as a coroutine argument: g++ 12 releases a
  // shared_ptr captured by a lambda handed to co_spawn twice.
  auto result =
      co_await asio::co_spawn(strand_, acquire_on_strand(shared_from_this(), address, linger), asio::use_awaitable);
  co_return std::move(result);
}

asio::awaitable<LeaseResult> HostRouteLeaseTable::acquire_on_strand(std::shared_ptr<HostRouteLeaseTable> self,
                                                                    Ipv4 address,
                                                                    std::chrono::steady_clock::duration linger) {
  const auto step = book_.acquire(address, std::chrono::steady_clock::now(), linger);
  if (step == HostRouteLeaseBook::Step::Install) {
    // Stored before the coroutine first suspends, because a second caller that gets Wait looks the
    // address up with at().
    pending_[address] = std::make_shared<PendingInstall>(strand_);
    queue({true, address});
  }
  if (step != HostRouteLeaseBook::Step::Held) {
    // This copy of the pointer keeps the outcome readable after run_commands has erased the map
    // entry.
    const auto pending = pending_.at(address);
    co_await pending->done.async_wait(nothrow);
    if (!pending->outcome) co_return std::unexpected(platform::CommandError::io("host route installation abandoned"));
    if (!*pending->outcome) co_return std::unexpected(pending->outcome->error());
    // Every waiter of a successful installation counts itself here, including the one that asked
    // for it.
    book_.take(address);
  }
  LeaseResult lease(std::in_place, self, address);
  co_return std::move(lease);
}

void HostRouteLeaseTable::release(Ipv4 address) {
  // Pending handlers point to the table weakly: the table must not keep
  // itself alive through its own strand and timer.
  asio::post(strand_, [weak = weak_from_this(), address] {
    const auto self = weak.lock();
    if (!self) return;
    self->book_.release(address, std::chrono::steady_clock::now());
    self->arm_expiry();
  });
}

void HostRouteLeaseTable::take_routes(std::function<void(std::vector<platform::GatewayRoute>)> then) {
  // Holds the table strongly, unlike release, so dropping the last outside reference does not
  // cancel the call to `then`. Routes with holders are handed over too, and their later releases
  // find no entry.
  asio::post(strand_, [self = shared_from_this(), then = std::move(then)] {
    std::vector<platform::GatewayRoute> routes;
    for (const auto& address : self->book_.take_all()) routes.push_back({address, 32, self->gateway_});
    then(std::move(routes));
  });
}

void HostRouteLeaseTable::queue(Command command) {
  commands_queued_.push_back(command);
  // One loop drains the queue, and a command added while it is suspended is picked up on a later
  // pass. The flag is set before the spawn so that no second loop starts.
  if (running_commands_) return;
  running_commands_ = true;
  asio::co_spawn(strand_, run_commands(shared_from_this()), asio::detached);
}

// run_commands: one command at a time and in order, so that the removal of
// an expired route never overtakes its reinstallation.
asio::awaitable<void> HostRouteLeaseTable::run_commands(std::shared_ptr<HostRouteLeaseTable> self) {
  while (!commands_queued_.empty()) {
    const Command command = commands_queued_.front();
    commands_queued_.pop_front();
    // The commands wait for a child process: the blocking pool runs them.
    auto result = co_await on_blocking(blocking_, [table = self.get(), command] { return table->run_now(command); });
    if (!command.install) continue;  // a failed removal is not retried
    // The book is updated before the waiters are woken: take counts a holder only if the entry is
    // already marked installed.
    if (result) book_.install_succeeded(command.address, std::chrono::steady_clock::now());
    else book_.install_failed(command.address);
    if (auto at = pending_.find(command.address); at != pending_.end()) {
      at->second->outcome = result;
      at->second->done.cancel();
      pending_.erase(at);
    }
    arm_expiry();
  }
  running_commands_ = false;
}

// Runs on the blocking pool, so it uses only commands_ and gateway_ and leaves the strand's state
// alone. Exceptions become errors here because one escaping into run_commands would end the loop
// with running_commands_ still set, and later commands would stay queued.
std::expected<void, platform::CommandError> HostRouteLeaseTable::run_now(const Command& command) {
  try {
    if (command.install) return commands_->replace_gateway_route(host_cidr(command.address), gateway_);
    return commands_->delete_gateway_route(host_cidr(command.address), to_string(gateway_));
  } catch (const std::exception& e) {
    return std::unexpected(platform::CommandError::io(e.what()));
  }
}

void HostRouteLeaseTable::arm_expiry() {
  const auto next = book_.next_expiry();
  // The timer is only ever brought forward. If it is armed for 100 s and the earliest expiry moves
  // to 160 s, it still wakes at 100 s, finds nothing due and arms itself again.
  if (!next || (armed_for_ && *armed_for_ <= *next)) return;
  armed_for_ = next;
  // Setting a new time cancels a wait still pending, whose handler then sees operation_aborted and
  // leaves armed_for_ to the new wait.
  expiry_.expires_at(*next);
  expiry_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    const auto self = weak.lock();
    if (ec == asio::error::operation_aborted || !self) return;
    // Cleared before arm_expiry runs again, which would otherwise take the past time for a wait
    // still armed and never set the timer.
    self->armed_for_.reset();
    for (const auto& address : self->book_.expire(std::chrono::steady_clock::now())) self->queue({false, address});
    self->arm_expiry();
  });
}

}  // namespace vrax::client::tun
