// DirectUdpPeers: the remote endpoints a direct UDP flow sent to, each with
// the destination as the application addressed it (a fake IP stays a fake
// IP), so that a reply goes back under the address the application expects
// and a datagram from anyone else is refused.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vrax-core/socket_address.hpp"
#include "vrax-core/target_address.hpp"

namespace vrax::client::tun {

struct Ipv4Endpoint {
  Ipv4 address;
  std::uint16_t port = 0;
  friend auto operator<=>(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// to_string: "address:port".
inline std::string to_string(const Ipv4Endpoint& endpoint) {
  return vrax::to_string(endpoint.address) + ":" + std::to_string(endpoint.port);
}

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
