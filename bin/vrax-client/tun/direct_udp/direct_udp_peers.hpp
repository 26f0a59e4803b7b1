// DirectUdpPeers: the remote endpoints a direct UDP flow sent to, each with
// the destination as the application addressed it (a fake IP stays a fake
// IP), so that a reply goes back under the address the application expects
// and a datagram from anyone else is refused.
#pragma once

#include <cstddef>
#include <map>
#include <optional>

#include "bin/vrax-client/tun/direct_udp/direct_udp_targets.hpp"

namespace vrax::client::tun {

class DirectUdpPeers {
 public:
  // record: `remote` answers for `as_addressed`; a later record replaces it.
  void record(const Ipv4Endpoint& remote, const Ipv4Endpoint& as_addressed) { peers_[remote] = as_addressed; }
  std::optional<Ipv4Endpoint> as_addressed(const Ipv4Endpoint& remote) const {
    const auto found = peers_.find(remote);
    if (found == peers_.end()) return std::nullopt;
    return found->second;
  }
  std::size_t size() const { return peers_.size(); }

 private:
  std::map<Ipv4Endpoint, Ipv4Endpoint> peers_;
};

}  // namespace vrax::client::tun
