#include "udp_peer_filter.hpp"

#include "target_policy.hpp"

namespace vrax::server {

void UdpPeerFilter::note_sent(const asio::ip::address& to) {
  const auto peer = unmapped(to);
  if (!peers_.insert(peer).second) return;
  order_.push_back(peer);
  if (order_.size() > max_peers) {
    peers_.erase(order_.front());
    order_.pop_front();
  }
}

bool UdpPeerFilter::accepts(const asio::ip::address& from) const { return peers_.contains(unmapped(from)); }

}  // namespace vrax::server
