// UdpDemultiplexer: the table of the application's UDP flows. Each flow gets
// a reply sink with its writer task on first sight; its datagrams go to the
// UDP ingress queue; a flow silent for a minute is forgotten, and its next
// datagram starts a new one.
//
// Not thread-safe: the ingress task owns it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "vrax-tun/endpoint/endpoint_config.hpp"
#include "vrax-tun/packet/udp_datagram.hpp"
#include "vrax-tun/proxy/outbound_packet_queue.hpp"
#include "vrax-tun/proxy/reply_sink.hpp"
#include "vrax-tun/proxy/udp_ingress_queue.hpp"

namespace vrax::tun {

inline constexpr std::chrono::seconds udp_sweep_interval{10};
inline constexpr std::chrono::seconds udp_flow_idle_limit{60};
// max_udp_flows bounds the table (each entry holds a writer task and its
// sink); a datagram that would start one more flow is dropped and counted
// until the sweep frees entries.
inline constexpr std::size_t max_udp_flows = 16384;

class UdpDemultiplexer {
 public:
  // Reply writers run on `executor` and write into `outbound`.
  UdpDemultiplexer(asio::any_io_executor executor, std::shared_ptr<UdpIngressQueue> queue,
                   std::shared_ptr<OutboundPacketQueue> outbound, std::uint64_t hash_seed,
                   std::size_t max_flows = max_udp_flows);
  UdpDemultiplexer(const UdpDemultiplexer&) = delete;
  UdpDemultiplexer& operator=(const UdpDemultiplexer&) = delete;

  // on_datagram takes one datagram that passed the ingress checks.
  void on_datagram(const UdpDatagram& datagram, Instant now);
  // sweep removes the flows silent for udp_flow_idle_limit or longer and
  // those whose writer ended.
  void sweep(Instant now);
  // close_all ends every writer and empties the table.
  void close_all();
  std::size_t size() const { return table_.size(); }

 private:
  struct Entry {
    std::shared_ptr<ReplySink> reply;
    Instant last_seen;
  };
  using Table = std::unordered_map<FlowKey, Entry, FlowKeyHash>;

  Table::iterator flow_entry(const FlowKey& key, Instant now);

  asio::any_io_executor executor_;
  std::shared_ptr<UdpIngressQueue> queue_;
  std::shared_ptr<OutboundPacketQueue> outbound_;
  std::size_t max_flows_;
  Table table_;
};

}  // namespace vrax::tun
