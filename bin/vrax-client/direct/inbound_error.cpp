#include "bin/vrax-client/direct/inbound_error.hpp"

#include <string_view>

#include "platform/error_class.hpp"

namespace vrax::inbound {

namespace {

// text: each kind's display text; "{}" stands for the detail.
std::string_view text(InboundErrc kind) {
  switch (kind) {
    case InboundErrc::Io: return "{}";
    case InboundErrc::EarlyEof: return "early eof";
    case InboundErrc::InvalidSocksRequest: return "invalid SOCKS5 request";
    case InboundErrc::SocksAddress: return "{}";
    case InboundErrc::HttpHeadTooLarge: return "HTTP request head too large";
    case InboundErrc::HttpHeadEof: return "early eof reading HTTP request";
    case InboundErrc::HttpHeadTimeout: return "timeout reading HTTP request head";
    case InboundErrc::OpenRequest: return "{}";
    case InboundErrc::TunnelOpen: return "{}";
    case InboundErrc::TunnelOpenGone: return "{}";
    case InboundErrc::NotConfirmed: return "open HTTP CONNECT stream: {} did not confirm upstream connect within 10s";
    case InboundErrc::ClosedDuringSetup: return "open HTTP CONNECT stream: {} closed during HTTP CONNECT setup";
    case InboundErrc::ClosedBeforeReady: return "server closed UDP_ASSOCIATE stream before READY";
    case InboundErrc::UnexpectedControl: return "expected UDP assoc ready, got {}";
    case InboundErrc::UdpRelay: return "{}";
    case InboundErrc::OwnProxyPort: return "direct connection to the proxy port itself refused ({})";
    case InboundErrc::Ipv6Direct: return "IPv6 direct target is disabled in VRAX IPv4-only mode";
    case InboundErrc::DirectLookup: return "{}";
    case InboundErrc::NoAddress: return "no address for `{}`";
    case InboundErrc::NoIpv4Resolved: return "no IPv4 address resolved";
    case InboundErrc::NoIpv4AddressesResolved: return "no IPv4 addresses resolved";
    case InboundErrc::Tunnel: return "{}";
    case InboundErrc::TunnelGone: return "{}";
    case InboundErrc::StreamReset: return "tunnel stream reset by upstream";
    case InboundErrc::ApplicationReset: return "connection reset by the application";
    case InboundErrc::PacketPathGone: return "TUN packet path ended";
    case InboundErrc::NoPhysicalGateway: return "tun: split_direct enabled but physical gateway is unknown";
    case InboundErrc::DirectEgressIpv4Only: return "direct egress supports IPv4 targets only";
    case InboundErrc::NoAddressesResolved: return "no addresses resolved";
    case InboundErrc::HostRouteInstall: return "host route install failed: {}";
  }
  return "{}";
}

}  // namespace

InboundError InboundError::io(const std::error_code& ec) {
  return make(InboundErrc::Io, platform::display_os_error(ec), ec);
}

bool is_quiet_error(const InboundError& error) {
  switch (error.kind) {
    case InboundErrc::TunnelGone:
    case InboundErrc::TunnelOpenGone:
    case InboundErrc::ApplicationReset:
    // The ingress loop reports the end of the packet path once.
    case InboundErrc::PacketPathGone: return true;
    default: return platform::is_peer_disconnect(error.code);
  }
}

std::string InboundError::to_string() const {
  const std::string_view shown = text(kind);
  std::string out = context;
  if (const auto at = shown.find("{}"); at != std::string_view::npos) {
    out.append(shown.substr(0, at));
    out.append(detail);
    out.append(shown.substr(at + 2));
  } else {
    out.append(shown);
  }
  return out;
}

}  // namespace vrax::inbound
