#include "bin/vrax-client/tun/flows/udp_dispatcher.hpp"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vrax-core/counters.hpp"
#include "vrax-crypto/random.hpp"
#include "vrax-routing/lib/route_decision.hpp"

namespace vrax::client::tun {

namespace {

using namespace asio::experimental::awaitable_operators;
using vrax::tun::FlowKey;
using vrax::tun::IngressDatagram;
using vrax::tun::OfferResult;
using Clock = std::chrono::steady_clock;

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view flow_table_full = "tun_udp_flow_table_full";
// A table at its limit is searched for ended flows at most this often, so
// that a flood of new keys does not walk the whole table per datagram.
constexpr auto full_table_sweep_interval = std::chrono::seconds(1);

std::uint64_t random_seed() {
  std::array<std::uint8_t, 8> bytes{};
  crypto::random_bytes(bytes);
  std::uint64_t seed = 0;
  for (const auto b : bytes) seed = (seed << 8) | b;
  return seed;
}

std::string source_of(const FlowKey& key) { return routing::render_target(key.src, key.src_port); }

// Dispatcher: the table and the classifier. Its two tasks (the datagram loop
// and the timer) run on one strand, so nothing here takes a lock.
class Dispatcher {
 public:
  Dispatcher(asio::any_io_executor executor, UdpFlowStarter start, std::shared_ptr<UdpDropLog> drop_log,
             std::shared_ptr<P2pClassifier> p2p, UdpDispatcherLimits limits)
      : executor_(std::move(executor)),
        start_(std::move(start)),
        drop_log_(std::move(drop_log)),
        p2p_(std::move(p2p)),
        limits_(limits),
        flows_(0, vrax::tun::FlowKeyHash{random_seed()}),
        next_housekeeping_(Clock::now() + limits.housekeeping) {}

  asio::awaitable<void> take_datagrams(vrax::tun::UdpIngressQueue& ingress) {
    for (;;) {
      auto datagram = co_await ingress.receive();
      if (!datagram) break;
      // Under a steady flood the timer task may wait behind the datagrams.
      if (const auto now = Clock::now(); now >= next_housekeeping_) housekeeping(now);
      dispatch(std::move(*datagram));
    }
    for (auto& [key, queue] : flows_) queue->close();
    flows_.clear();
  }

  asio::awaitable<void> keep_house() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_at(next_housekeeping_);
      auto [ec] = co_await timer.async_wait(nothrow);
      if (ec) co_return;
      if (const auto now = Clock::now(); now >= next_housekeeping_) housekeeping(now);
    }
  }

 private:
  void housekeeping(Clock::time_point now) {
    p2p_->expire(now);
    purge_ended_flows(now);
    next_housekeeping_ = now + limits_.housekeeping;
  }

  void purge_ended_flows(Clock::time_point now) {
    std::erase_if(flows_, [](const auto& entry) { return !entry.second->is_open(); });
    last_purge_ = now;
  }

  void dispatch(IngressDatagram datagram) {
    FlowKey key = datagram.flow;
    const bool game_p2p = p2p_->is_p2p(datagram);
    // All peers of one game socket share its flow.
    if (game_p2p) {
      key.dst = {};
      key.dst_port = 0;
    }
    if (auto found = flows_.find(key); found != flows_.end()) {
      // An ended flow makes way for a new one that starts with this datagram.
      if (found->second->is_open()) {
        offer(*found->second, std::move(datagram));
        return;
      }
      flows_.erase(found);
    }
    if (flows_.size() >= limits_.max_flows && !make_room()) {
      increment(Counter::TunUdpIngressDropped);
      drop_log_->write(flow_table_full,
                       "tun-udp: UDP flow table full (" + std::to_string(flows_.size()) +
                           " flows); dropping datagram of a new flow from src_addr=" + source_of(datagram.flow));
      return;
    }
    auto queue = std::make_shared<FlowQueue>(executor_);
    flows_.emplace(key, queue);
    start_(std::move(datagram), std::move(queue), game_p2p);
  }

  void offer(FlowQueue& queue, IngressDatagram datagram) {
    const auto source = datagram.flow;
    switch (queue.offer(std::move(datagram))) {
      case OfferResult::Queued: return;
      case OfferResult::Full:
        drop_log_->write(drop_reason::flow_queue_full,
                         "tun-udp: UDP flow queue saturated for src_addr=" + source_of(source) +
                             "; dropping newest datagram to preserve NAT mapping");
        return;
      case OfferResult::Closed:
        // The flow ended just now; the key's next datagram starts a new one.
        increment(Counter::TunUdpIngressDropped);
        return;
    }
  }

  bool make_room() {
    const auto now = Clock::now();
    if (now - last_purge_ >= full_table_sweep_interval) purge_ended_flows(now);
    return flows_.size() < limits_.max_flows;
  }

  asio::any_io_executor executor_;  // the flow queues'
  UdpFlowStarter start_;
  std::shared_ptr<UdpDropLog> drop_log_;
  std::shared_ptr<P2pClassifier> p2p_;
  UdpDispatcherLimits limits_;
  std::unordered_map<FlowKey, std::shared_ptr<FlowQueue>, vrax::tun::FlowKeyHash> flows_;
  Clock::time_point next_housekeeping_;
  Clock::time_point last_purge_{};
};

}  // namespace

asio::awaitable<void> run_udp_dispatcher(std::shared_ptr<vrax::tun::UdpIngressQueue> ingress, UdpFlowStarter start,
                                         std::shared_ptr<UdpDropLog> drop_log, std::shared_ptr<P2pClassifier> p2p,
                                         UdpDispatcherLimits limits) {
  Dispatcher dispatcher(co_await asio::this_coro::executor, std::move(start), std::move(drop_log), std::move(p2p),
                        limits);
  // The datagram loop ends only when the ingress queue closes; the timer
  // task is then cancelled.
  co_await (dispatcher.take_datagrams(*ingress) || dispatcher.keep_house());
}

}  // namespace vrax::client::tun
