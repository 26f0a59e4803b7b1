// SOCKS version 5 (RFC 1928) as the local proxy port speaks it: the request
// header and address, replies, and the UDP relay datagram. Pure functions
// over bytes; the connection handler does the reading.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vrax-core/bytes.hpp"
#include "vrax-core/target_address.hpp"

namespace vrax::socks {

inline constexpr std::uint8_t version = 5;
inline constexpr std::uint8_t method_no_auth = 0x00;
inline constexpr std::uint8_t method_none_acceptable = 0xff;

enum class Socks5Command : std::uint8_t { Connect = 1, Bind = 2, UdpAssociate = 3 };

namespace atyp {
inline constexpr std::uint8_t ipv4 = 1;
inline constexpr std::uint8_t domain = 3;
inline constexpr std::uint8_t ipv6 = 4;
}  // namespace atyp

namespace rep {
inline constexpr std::uint8_t succeeded = 0;
inline constexpr std::uint8_t general_failure = 1;
inline constexpr std::uint8_t not_allowed = 2;
inline constexpr std::uint8_t host_unreachable = 4;
inline constexpr std::uint8_t command_not_supported = 7;
inline constexpr std::uint8_t address_type_not_supported = 8;
}  // namespace rep

// SocksReadAddrError: reading the request's address failed. `inner` is the
// display text of the cause.
struct SocksReadAddrError {
  bool is_unsupported_atyp = false;
  std::string inner;
  std::string to_string() const { return inner; }
};

// greeting_accepts_no_auth: whether the offered methods include 0x00.
bool greeting_accepts_no_auth(ByteSpan methods);

// HeaderCheck: what the 4-byte VER CMD RSV ATYP header asks of the server.
enum class HeaderCheck { Ok, Invalid, UnsupportedCommand };
HeaderCheck check_request_header(ByteSpan header4);

// fixed_address_length: the octets that follow ATYP 1 or 4; nothing for a
// domain (its length byte comes first) or an unknown type.
std::optional<std::size_t> fixed_address_length(std::uint8_t atyp);

SocksReadAddrError unsupported_atyp(std::uint8_t atyp);

// decode_domain checks a domain's bytes (without the length byte). A name
// that is a dotted-quad IPv4 literal is that address: some clients (browsers
// among them) send every host as a name, and as a name it would escape the
// CIDR rules and the fake-IP mapping.
std::expected<TargetAddress, SocksReadAddrError> decode_domain(ByteSpan name);

// decode_fixed_address: `octets` holds exactly fixed_address_length(atyp) bytes.
TargetAddress decode_fixed_address(std::uint8_t atyp, ByteSpan octets);

struct Socks5Request {
  Socks5Command command = Socks5Command::Connect;
  TargetAddress target;
  std::uint16_t port = 0;
};

// Socks5RequestError: a whole request that does not parse. `reply` is the REP
// code owed to the client, when one is.
struct Socks5RequestError {
  enum class Kind { Truncated, Invalid, UnsupportedCommand, Address };
  Kind kind;
  std::optional<std::uint8_t> reply;
  std::string text;
};

// parse_socks5_request reads one whole request (header, address, port) in the
// same order and with the same outcomes as the connection handler's reads.
// `consumed` receives the request's length on success.
std::expected<Socks5Request, Socks5RequestError> parse_socks5_request(ByteSpan in, std::size_t* consumed = nullptr);

// encode_reply: VER REP RSV then the bound address (IPv4 or IPv6) and port.
Bytes encode_reply(std::uint8_t rep, const TargetAddress& bound, std::uint16_t port);
// failure_reply: REP with 0.0.0.0 port 0.
Bytes failure_reply(std::uint8_t rep);

// The UDP relay datagram: RSV(2) FRAG ATYP DST.ADDR DST.PORT DATA.
struct SocksUdpPacket {
  TargetAddress target;
  std::uint16_t port = 0;
  ByteSpan data;  // aliases the input
};

// The largest datagram the relay accepts; also its receive buffer size.
inline constexpr std::size_t max_udp_datagram = 65'507;

struct SocksUdpError {
  enum class Kind { Drop, InvalidDomain };
  Kind kind;
  std::string text;  // InvalidDomain: the UTF-8 error
};

std::expected<SocksUdpPacket, SocksUdpError> decode_udp_datagram(ByteSpan in);

// encode_udp_datagram fails with "domain too long for SOCKS5".
std::expected<Bytes, std::string> encode_udp_datagram(const TargetAddress& source, std::uint16_t port,
                                                      ByteSpan payload);

// is_fake_ip: inside 198.18.0.0/15, the split-DNS resolver's synthetic range.
inline bool is_fake_ip(const Ipv4& a) { return a.octets[0] == 198 && (a.octets[1] & 0xfe) == 18; }

}  // namespace vrax::socks
