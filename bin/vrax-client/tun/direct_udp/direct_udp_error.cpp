#include <string>

#include "bin/vrax-client/tun/direct_udp/direct_udp_relay.hpp"

namespace vrax::client::tun {

std::string DirectUdpError::to_string() const {
  switch (code) {
    case DirectUdpErrc::NotIpv4: return "direct UDP egress supports IPv4 targets only";
    case DirectUdpErrc::NoGateway: return "direct UDP public egress requires a physical gateway";
    case DirectUdpErrc::NoIpv4Address: return "direct UDP: no IPv4 address for `" + detail + "`";
    case DirectUdpErrc::Lookup:
    case DirectUdpErrc::RouteInstall:
    case DirectUdpErrc::Socket: return detail;
  }
  return detail;
}

}  // namespace vrax::client::tun
