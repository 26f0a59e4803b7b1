// Which datagrams a UDP association passes back to its client: only those
// from an address it has sent to (address-restricted filtering, as home
// routers do), so a stranger who learns the association's port cannot inject
// into it, while a game server that answers from another port still can.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <deque>
#include <set>

namespace vrax::server {

class UdpPeerFilter {
 public:
  // max_peers bounds memory: a client may send to any number of addresses;
  // the oldest are forgotten first.
  static constexpr std::size_t max_peers = 1024;

  void note_sent(const asio::ip::address& to);
  bool accepts(const asio::ip::address& from) const;

 private:
  std::set<asio::ip::address> peers_;
  std::deque<asio::ip::address> order_;
};

}  // namespace vrax::server
