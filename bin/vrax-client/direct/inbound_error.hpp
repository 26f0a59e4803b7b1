// InboundError: why one proxied connection ended. `kind` says what happened
// and decides how the listener logs it; `code` keeps the OS or transport
// error so routine disconnects can be told from faults; `detail` fills the
// kind's text and `context` names the step that failed.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace vrax::inbound {

enum class InboundErrc : std::uint8_t {
  Io,                       // detail: the OS error
  EarlyEof,                 // the client closed inside the SOCKS5 handshake
  InvalidSocksRequest,      // wrong version or reserved byte in the request
  SocksAddress,             // detail: the codec's reason
  HttpHeadTooLarge,         //
  HttpHeadEof,              //
  HttpHeadTimeout,          //
  OpenRequest,              // detail: the frame codec's refusal
  TunnelOpen,               // detail: the upstream manager's reason
  TunnelOpenGone,           // the same, when the tunnel connection was gone
  NotConfirmed,             // detail: which tunnel, e.g. "tunnel(a)"
  ClosedDuringSetup,        // detail: which tunnel
  ClosedBeforeReady,        //
  UnexpectedControl,        // detail: the control frame received
  UdpRelay,                 // detail: the codec's reason
  OwnProxyPort,             // detail: address:port
  Ipv6Direct,               //
  DirectLookup,             // detail: the lookup's reason
  NoAddress,                // detail: the name
  NoIpv4Resolved,           // the direct DNS lookup's answer had none
  NoIpv4AddressesResolved,  // the system resolver's answer had none
  Tunnel,                   // detail: the multiplexer's error
  TunnelGone,               // detail: the multiplexer's error
  StreamReset,              //
  // The captured connections of TUN mode.
  ApplicationReset,      // the application reset its connection
  PacketPathGone,        // the TUN packet path ended under the connection
  NoPhysicalGateway,     // split_direct wants the physical network, which is unknown
  DirectEgressIpv4Only,  //
  NoAddressesResolved,   // the name's answer had no usable IPv4 address
  HostRouteInstall,      // detail: the route command's error
};

struct InboundError {
  InboundErrc kind = InboundErrc::Io;
  std::string detail;
  std::error_code code{};
  std::string context;  // shown before the text, e.g. "open stream failed: "

  static InboundError io(const std::error_code& ec);
  static InboundError make(InboundErrc kind, std::string detail = {}, std::error_code code = {}) {
    return {kind, std::move(detail), code, {}};
  }
  InboundError with_context(std::string prefix) && {
    context = std::move(prefix) + context;
    return std::move(*this);
  }

  std::string to_string() const;
};

// is_quiet_error: routine endings (peer aborted or reset, tunnel connection
// gone, the application reset or its packet path ended) that are logged only
// with verbose routes on.
bool is_quiet_error(const InboundError& error);

}  // namespace vrax::inbound
