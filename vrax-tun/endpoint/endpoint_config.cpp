#include "vrax-tun/endpoint/endpoint_config.hpp"

#include <algorithm>

namespace vrax::tun {

std::uint16_t own_mss(std::size_t mtu) {
  constexpr std::size_t min_mss = 536;
  constexpr std::size_t headers = 40;
  const std::size_t mss = mtu > headers ? mtu - headers : 0;
  return static_cast<std::uint16_t>(std::clamp<std::size_t>(mss, min_mss, 65535 - headers));
}

std::string_view to_string(TcpEventKind kind) {
  switch (kind) {
    case TcpEventKind::Accepted: return "accepted";
    case TcpEventKind::Established: return "established";
    case TcpEventKind::Readable: return "readable";
    case TcpEventKind::Writable: return "writable";
    case TcpEventKind::PeerClosed: return "peer closed";
    case TcpEventKind::Reset: return "reset";
    case TcpEventKind::TimedOut: return "timed out";
    case TcpEventKind::Closed: return "closed";
  }
  return "unknown event";
}

}  // namespace vrax::tun
