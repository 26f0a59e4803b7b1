// SOCKS version 5 (RFC 1928) as the local proxy port speaks it: the request
// header and address, replies, and the UDP relay datagram. Pure functions
// over bytes; the connection handler does the reading.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vrax-core/bytes.hpp"
#include "vrax-core/fake_ip_range.hpp"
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

// Socks5Greeting: VER NMETHODS METHODS, the client's first message.
struct Socks5Greeting {
  bool offers_no_auth = false;  // 0x00 is among the methods
};

// Socks5GreetingError: NeedMore asks for more bytes; WrongVersion closes the
// connection without a reply.
enum class Socks5GreetingError { NeedMore, WrongVersion };

// parse_socks5_greeting reads one greeting from the start of `in`; `consumed`
// receives its length on success. Feed it everything received so far.
std::expected<Socks5Greeting, Socks5GreetingError> parse_socks5_greeting(ByteSpan in, std::size_t* consumed = nullptr);

// decode_domain checks a domain's bytes (without the length byte). A name
// that is a dotted-quad IPv4 literal is that address: some clients (browsers
// among them) send every host as a name, and as a name it would escape the
// CIDR rules and the fake-IP mapping. The error is the display text.
std::expected<TargetAddress, std::string> decode_domain(ByteSpan name);

struct Socks5Request {
  Socks5Command command = Socks5Command::Connect;
  TargetAddress target;
  std::uint16_t port = 0;
};

// Socks5RequestError: NeedMore asks for more bytes; the others end the
// request. `reply` is the REP code owed to the client, when one is.
struct Socks5RequestError {
  enum class Kind { NeedMore, Invalid, UnsupportedCommand, Address };
  Kind kind;
  std::optional<std::uint8_t> reply;
  std::string text;
};

// parse_socks5_request reads one request (header, address, port) from the
// start of `in`; `consumed` receives its length on success. A failure is
// reported as soon as the bytes that show it are in, whatever follows.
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

using vrax::is_fake_ip;

}  // namespace vrax::socks
