#include "udp_peer_filter.hpp"

namespace vrax::server {

namespace {

// One form per address: a dual-stack receive reports IPv4 peers as mapped.
asio::ip::address canonical(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

void UdpPeerFilter::note_sent(const asio::ip::address& to) {
  const auto peer = canonical(to);
  if (!peers_.insert(peer).second) return;
  order_.push_back(peer);
  if (order_.size() > max_peers) {
    peers_.erase(order_.front());
    order_.pop_front();
  }
}

bool UdpPeerFilter::accepts(const asio::ip::address& from) const { return peers_.contains(canonical(from)); }

}  // namespace vrax::server
