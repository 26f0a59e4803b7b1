/*
 * Maps each UDP flow key to a reply sink and passes datagrams on together with that sink.
 * on_datagram finds or creates the entry, and creation spawns a writer task that shares the sink.
 * The sink's open state links the two: closing it ends the writer, and a writer that ended leaves
 * it closed for the next lookup or sweep to remove.
 */
#include "vrax-tun/proxy/udp_demultiplexer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <string>
#include <utility>

#include "vrax-core/counters.hpp"
#include "vrax-core/output.hpp"

namespace vrax::tun {

UdpDemultiplexer::UdpDemultiplexer(asio::any_io_executor executor, std::shared_ptr<UdpIngressQueue> queue,
                                   std::shared_ptr<OutboundPacketQueue> outbound, std::uint64_t hash_seed,
                                   std::size_t max_flows)
    : executor_(std::move(executor)),
      queue_(std::move(queue)),
      outbound_(std::move(outbound)),
      max_flows_(max_flows),
      table_(0, FlowKeyHash{hash_seed}) {}

UdpDemultiplexer::Table::iterator UdpDemultiplexer::flow_entry(const FlowKey& key, Instant now) {
  auto it = table_.find(key);
  if (it != table_.end() && it->second.reply->is_open()) {
    // Application datagrams alone refresh this time, even ones the queue then refuses; replies do
    // not.
    it->second.last_seen = now;
    return it;
  }
  if (it != table_.end()) table_.erase(it);  // its writer has ended
  // Checked after the erase, so a flow whose writer ended can restart in a full table: with a
  // limit of 2, erasing leaves 1 and the new entry fits.
  if (table_.size() >= max_flows_) return table_.end();
  auto reply = std::make_shared<ReplySink>(executor_);
  asio::co_spawn(executor_, write_replies(reply, key, outbound_), asio::detached);
  return table_.emplace(key, Entry{std::move(reply), now}).first;
}

void UdpDemultiplexer::on_datagram(const UdpDatagram& datagram, Instant now) {
  auto it = flow_entry(datagram.key, now);
  if (it == table_.end()) {
    increment(Counter::TunUdpIngressDropped);
    return;
  }
  const auto result =
      queue_->offer({datagram.key, Bytes(datagram.payload.begin(), datagram.payload.end()), it->second.reply});
  if (result == OfferResult::Queued) return;
  write_stderr_line("tun-udp: ingress queue full, datagram dropped: " + std::string(offer_refusal_text(result)));
  increment(Counter::TunUdpIngressDropped);
}

void UdpDemultiplexer::sweep(Instant now) {
  for (auto it = table_.begin(); it != table_.end();) {
    if (now - it->second.last_seen >= udp_flow_idle_limit || !it->second.reply->is_open()) {
      // The writer holds its own reference to the sink, so erasing the entry without closing would
      // leave it waiting in receive().
      it->second.reply->close();
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
}

void UdpDemultiplexer::close_all() {
  for (auto& [key, entry] : table_) entry.reply->close();
  table_.clear();
}

}  // namespace vrax::tun
