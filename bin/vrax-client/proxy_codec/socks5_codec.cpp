#include "bin/vrax-client/proxy_codec/socks5_codec.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "vrax-core/socket_address.hpp"
#include "vrax-routing/geosite/text.hpp"

namespace vrax::socks {

namespace {

enum class HeaderCheck { Ok, Invalid, UnsupportedCommand };

HeaderCheck check_request_header(ByteSpan h) {
  if (h[0] != version || h[2] != 0) return HeaderCheck::Invalid;
  if (h[1] != static_cast<std::uint8_t>(Socks5Command::Connect) &&
      h[1] != static_cast<std::uint8_t>(Socks5Command::UdpAssociate))
    return HeaderCheck::UnsupportedCommand;
  return HeaderCheck::Ok;
}

// fixed_address_length: the octets that follow ATYP 1 or 4; nothing for a
// domain (its length byte comes first) or an unknown type.
std::optional<std::size_t> fixed_address_length(std::uint8_t type) {
  if (type == atyp::ipv4) return 4;
  if (type == atyp::ipv6) return 16;
  return std::nullopt;
}

std::string unsupported_atyp(std::uint8_t type) {
  char text[40];
  std::snprintf(text, sizeof text, "unsupported SOCKS5 ATYP 0x%02x", type);
  return text;
}

// decode_fixed_address: `octets` holds exactly fixed_address_length(type) bytes.
TargetAddress decode_fixed_address(std::uint8_t type, ByteSpan octets) {
  if (type == atyp::ipv4) {
    Ipv4 a;
    std::copy_n(octets.begin(), 4, a.octets.begin());
    return a;
  }
  Ipv6 a;
  std::copy_n(octets.begin(), 16, a.octets.begin());
  return a;
}

}  // namespace

std::expected<Socks5Greeting, Socks5GreetingError> parse_socks5_greeting(ByteSpan in, std::size_t* consumed) {
  ByteReader r(in);
  auto header = r.take(2);
  if (!header) return std::unexpected(Socks5GreetingError::NeedMore);
  if ((*header)[0] != version) return std::unexpected(Socks5GreetingError::WrongVersion);
  auto methods = r.take((*header)[1]);
  if (!methods) return std::unexpected(Socks5GreetingError::NeedMore);
  if (consumed) *consumed = in.size() - r.remaining();
  return Socks5Greeting{std::find(methods->begin(), methods->end(), method_no_auth) != methods->end()};
}

std::expected<TargetAddress, std::string> decode_domain(ByteSpan name) {
  if (name.empty()) return std::unexpected(std::string("invalid SOCKS5 domain length"));
  std::string text(name.begin(), name.end());
  if (auto v4 = parse_ipv4(text)) return *v4;
  if (auto bad = routing::utf8_error(text)) return std::unexpected(*bad);
  return Domain{std::move(text)};
}

std::expected<Socks5Request, Socks5RequestError> parse_socks5_request(ByteSpan in, std::size_t* consumed) {
  using Kind = Socks5RequestError::Kind;
  const auto truncated = std::unexpected(Socks5RequestError{Kind::NeedMore, std::nullopt, "early eof"});
  ByteReader r(in);
  auto header = r.take(4);
  if (!header) return truncated;
  switch (check_request_header(*header)) {
    case HeaderCheck::Invalid:
      return std::unexpected(Socks5RequestError{Kind::Invalid, rep::general_failure, "invalid SOCKS5 request"});
    case HeaderCheck::UnsupportedCommand:
      return std::unexpected(Socks5RequestError{Kind::UnsupportedCommand, rep::command_not_supported, ""});
    case HeaderCheck::Ok: break;
  }
  const std::uint8_t type = (*header)[3];
  Socks5Request request;
  request.command = static_cast<Socks5Command>((*header)[1]);
  if (auto n = fixed_address_length(type)) {
    auto octets = r.take(*n);
    if (!octets) return truncated;
    request.target = decode_fixed_address(type, *octets);
  } else if (type == atyp::domain) {
    auto len = r.u8();
    if (!len) return truncated;
    if (*len == 0)
      return std::unexpected(Socks5RequestError{Kind::Address, std::nullopt, "invalid SOCKS5 domain length"});
    auto name = r.take(*len);
    if (!name) return truncated;
    auto domain = decode_domain(*name);
    if (!domain) return std::unexpected(Socks5RequestError{Kind::Address, std::nullopt, domain.error()});
    request.target = std::move(*domain);
  } else {
    return std::unexpected(Socks5RequestError{Kind::Address, rep::address_type_not_supported, unsupported_atyp(type)});
  }
  auto port = r.u16();
  if (!port) return truncated;
  request.port = *port;
  if (consumed) *consumed = in.size() - r.remaining();
  return request;
}

Bytes encode_reply(std::uint8_t code, const TargetAddress& bound, std::uint16_t port) {
  Bytes out{version, code, 0};
  if (const auto* v6 = std::get_if<Ipv6>(&bound)) {
    out.push_back(atyp::ipv6);
    out.insert(out.end(), v6->octets.begin(), v6->octets.end());
  } else {
    const Ipv4 v4 = std::holds_alternative<Ipv4>(bound) ? std::get<Ipv4>(bound) : Ipv4{};
    out.push_back(atyp::ipv4);
    out.insert(out.end(), v4.octets.begin(), v4.octets.end());
  }
  append_be16(out, port);
  return out;
}

Bytes failure_reply(std::uint8_t code) { return encode_reply(code, Ipv4{}, 0); }

std::expected<SocksUdpPacket, SocksUdpError> decode_udp_datagram(ByteSpan in) {
  const auto drop = std::unexpected(SocksUdpError{SocksUdpError::Kind::Drop, {}});
  const std::size_t n = in.size();
  if (n > max_udp_datagram || n < 4 || in[2] != 0) return drop;
  const std::uint8_t type = in[3];
  std::size_t h = 0;
  SocksUdpPacket packet;
  if (type == atyp::ipv4) {
    if (n < 8) return drop;
    h = 8;
  } else if (type == atyp::ipv6) {
    if (n < 20) return drop;
    h = 20;
  } else if (type == atyp::domain) {
    if (n == 4) return drop;
    const std::size_t len = in[4];
    if (len == 0 || n < len + 5) return drop;
    h = len + 5;
  } else {
    return drop;
  }
  if (n < h + 2) return drop;
  if (type == atyp::domain) {
    auto domain = decode_domain(in.subspan(5, h - 5));
    if (!domain) return std::unexpected(SocksUdpError{SocksUdpError::Kind::InvalidDomain, domain.error()});
    packet.target = std::move(*domain);
  } else {
    packet.target = decode_fixed_address(type, in.subspan(4, h - 4));
  }
  packet.port = load_be16(in, h);
  packet.data = in.subspan(h + 2);
  return packet;
}

std::expected<Bytes, std::string> encode_udp_datagram(const TargetAddress& source, std::uint16_t port,
                                                      ByteSpan payload) {
  Bytes out{0, 0, 0};
  if (const auto* v4 = std::get_if<Ipv4>(&source)) {
    out.push_back(atyp::ipv4);
    out.insert(out.end(), v4->octets.begin(), v4->octets.end());
  } else if (const auto* v6 = std::get_if<Ipv6>(&source)) {
    out.push_back(atyp::ipv6);
    out.insert(out.end(), v6->octets.begin(), v6->octets.end());
  } else {
    const auto& name = std::get<Domain>(source).name;
    if (name.size() > 255) return std::unexpected(std::string("domain too long for SOCKS5"));
    out.push_back(atyp::domain);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    append(out, as_bytes(name));
  }
  append_be16(out, port);
  out.reserve(out.size() + payload.size());
  append(out, payload);
  return out;
}

}  // namespace vrax::socks
