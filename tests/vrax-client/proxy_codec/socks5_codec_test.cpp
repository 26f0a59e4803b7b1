/*
 * Checks the SOCKS5 wire format in both directions: greeting, request, reply and UDP datagram,
 * written as hex and compared with decoded fields or the reverse. The stream parsers separate
 * input that is merely incomplete from input that is wrong, and report how many bytes they used so
 * that pipelined data survives. Datagrams arrive whole, so there a short one is dropped instead of
 * waited for.
 */
#include "bin/vrax-client/proxy_codec/socks5_codec.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace vrax::socks {
namespace {

using Kind = Socks5RequestError::Kind;

TEST(Socks5Request, ParsesEachAddressType) {
  struct Case {
    const char* hex;
    TargetAddress target;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"05 01 00 01 7f000001 0050", Ipv4{{127, 0, 0, 1}}, 80},
      {"05 03 00 03 0b 6578616d706c652e636f6d 01bb", Domain{"example.com"}, 443},
      // A dotted-quad name is the address itself (browsers send hosts as names).
      {"05 01 00 03 09 3132372e302e302e31 0050", Ipv4{{127, 0, 0, 1}}, 80},
      {"05 01 00 03 0a 3139382e31382e302e32 0050", Ipv4{{198, 18, 0, 2}}, 80},
      {"05 01 00 03 05 312e322e33 0050", Domain{"1.2.3"}, 80},
      {"05 01 00 03 09 3235362e312e312e31 0050", Domain{"256.1.1.1"}, 80},
      {"05 01 00 04 20010db8000000000000000000000001 0035",
       Ipv6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto in = support::hex(c.hex);
    std::size_t used = 0;
    auto request = parse_socks5_request(in, &used);
    ASSERT_TRUE(request) << request.error().text;
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->port, c.port);
    // The count must cover the port too, or the next read from the stream would start inside this
    // request.
    EXPECT_EQ(used, in.size());
  }
}

TEST(Socks5Request, EveryTruncationAsksForMore) {
  const auto in = support::hex("05 01 00 03 03 616263 0050");
  // The request is 10 bytes, so this runs from empty input to one lacking just the last port byte.
  for (std::size_t n = 0; n < in.size(); ++n) {
    SCOPED_TRACE(n);
    auto request = parse_socks5_request(ByteSpan(in).first(n));
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind, Kind::NeedMore);
    EXPECT_EQ(request.error().text, "early eof");
  }
}

TEST(Socks5Request, FailuresCarryTheirReplyAndText) {
  struct Case {
    const char* hex;
    Kind kind;
    // Empty when the error carries no reply code, as with the two bad-name cases below.
    std::optional<std::uint8_t> reply;
    std::string text;
  };
  // The type byte is judged as soon as it is there: 05 01 00 ff has no address or port, yet it
  // fails instead of asking for more. In 61ff the first byte is valid text, so the message points
  // at index 1.
  const Case cases[] = {
      {"04 01 00 01 01020304 0050", Kind::Invalid, rep::general_failure, "invalid SOCKS5 request"},
      {"05 01 01 01 01020304 0050", Kind::Invalid, rep::general_failure, "invalid SOCKS5 request"},
      {"05 02 00 01 01020304 0050", Kind::UnsupportedCommand, rep::command_not_supported, ""},
      {"05 01 00 05 01020304 0050", Kind::Address, rep::address_type_not_supported, "unsupported SOCKS5 ATYP 0x05"},
      {"05 01 00 ff", Kind::Address, rep::address_type_not_supported, "unsupported SOCKS5 ATYP 0xff"},
      {"05 01 00 03 00 0050", Kind::Address, std::nullopt, "invalid SOCKS5 domain length"},
      {"05 01 00 03 02 61ff 0050", Kind::Address, std::nullopt, "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto request = parse_socks5_request(support::hex(c.hex));
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind, c.kind);
    EXPECT_EQ(request.error().reply, c.reply);
    EXPECT_EQ(request.error().text, c.text);
  }
}

TEST(Socks5Reply, EncodesBoundAddress) {
  // A failure has no bound address to report, so an IPv4 address and port of zeros fill the fields
  // and the reply keeps its 10-byte shape.
  EXPECT_EQ(support::to_hex(failure_reply(rep::not_allowed)), "05020001000000000000");
  EXPECT_EQ(support::to_hex(encode_reply(rep::succeeded, Ipv4{{127, 0, 0, 1}}, 0x1234)), "050000017f0000011234");
  // A 16-byte address makes the reply 22 bytes: 4 of header, 16 of address, 2 of port.
  EXPECT_EQ(support::to_hex(encode_reply(rep::succeeded, Ipv6{}, 1)),
            "0500000400000000000000000000000000000000"
            "0001");
}

TEST(Socks5Greeting, ReadsTheOfferedMethods) {
  struct Case {
    const char* hex;
    bool no_auth;
  };
  // The second byte counts the methods and 00 means no authentication. It comes last in the first
  // case, so looking at the first method alone would miss it. An empty list parses and simply
  // offers nothing.
  const Case cases[] = {{"05 02 02 00", true}, {"05 01 02", false}, {"05 00", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto in = support::hex(std::string(c.hex) + " 050100");  // a pipelined request follows
    std::size_t used = 0;
    auto greeting = parse_socks5_greeting(in, &used);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->offers_no_auth, c.no_auth);
    // The 3 appended bytes must stay unread: the first case is 7 bytes long and uses 4.
    EXPECT_EQ(used, in.size() - 3);
  }
}

TEST(Socks5Greeting, EveryTruncationAsksForMoreAndOtherVersionsFail) {
  // With 4 of the 5 bytes present the list still lacks its last method, so the parser must wait
  // for the full count before it answers.
  const auto in = support::hex("05 03 01 02 00");
  for (std::size_t n = 0; n < in.size(); ++n) {
    SCOPED_TRACE(n);
    auto greeting = parse_socks5_greeting(ByteSpan(in).first(n));
    ASSERT_FALSE(greeting);
    EXPECT_EQ(greeting.error(), Socks5GreetingError::NeedMore);
  }
  // A wrong version has its own error, since more bytes could not repair it.
  auto v4 = parse_socks5_greeting(support::hex("04 01 00"));
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error(), Socks5GreetingError::WrongVersion);
}

TEST(SocksUdpDatagram, DecodesEachAddressType) {
  // Two reserved bytes and FRAG come before the address type; what follows the port is payload,
  // with no length field of its own.
  const auto v4_bytes = support::hex("0000 00 01 0a000001 0035 aabb");
  auto v4 = decode_udp_datagram(v4_bytes);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->target, (TargetAddress{Ipv4{{10, 0, 0, 1}}}));
  EXPECT_EQ(v4->port, 53);
  EXPECT_EQ(support::to_hex(v4->data), "aabb");

  // The datagram ends right after the port, which is valid and gives an empty payload.
  const auto name_bytes = support::hex("0000 00 03 01 61 0035");
  auto name = decode_udp_datagram(name_bytes);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->target, (TargetAddress{Domain{"a"}}));
  EXPECT_TRUE(name->data.empty());
}

TEST(SocksUdpDatagram, DropsMalformedDatagrams) {
  // An IPv4 datagram needs at least 10 bytes: 4 of header, 4 of address, 2 of port. In the last
  // case the name claims 5 bytes but only 4 remain, even counting those meant as the port.
  const char* cases[] = {
      "",                                       // empty
      "0000 00",                                // shorter than 4
      "0000 01 01 0a000001 0035 aa",            // FRAG 1
      "0000 00 02 0a000001 0035",               // unknown ATYP
      "0000 00 01 0a0000",                      // IPv4 shorter than 8
      "0000 00 01 0a000001 00",                 // port does not fit
      "0000 00 04 00000000000000000000000000",  // IPv6 shorter than 20
      "0000 00 03",                             // no length byte
      "0000 00 03 00 0035",                     // empty name
      "0000 00 03 05 6162 0035",                // name runs past the end
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto packet = decode_udp_datagram(support::hex(c));
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().kind, SocksUdpError::Kind::Drop);
  }
  // One byte over the limit. The zeros serve as reserved bytes and FRAG, and offset 3 gets a known
  // address type, so the header passes the checks exercised above.
  Bytes oversized(max_udp_datagram + 1, 0);
  oversized[3] = atyp::ipv4;
  EXPECT_FALSE(decode_udp_datagram(oversized));
}

TEST(SocksUdpDatagram, InvalidUtf8NameEndsTheAssociation) {
  // The framing is sound, with a one-byte name and a full port, but ff never occurs in UTF-8. This
  // gets a kind of its own so a caller can tell it from a datagram to drop.
  auto packet = decode_udp_datagram(support::hex("0000 00 03 01 ff 0035"));
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error().kind, SocksUdpError::Kind::InvalidDomain);
}

TEST(SocksUdpDatagram, EncodesRepliesAndRoundTrips) {
  const auto payload = support::hex("0102");
  // The 14 bytes not listed are zero, so this is fe80::.
  auto v6 = encode_udp_datagram(Ipv6{{0xfe, 0x80}}, 7, payload);
  ASSERT_TRUE(v6);
  EXPECT_EQ(support::to_hex(*v6),
            "00000004fe800000000000000000000000000000"
            "0007"
            "0102");
  for (const TargetAddress& target : {TargetAddress{Ipv4{{1, 2, 3, 4}}}, TargetAddress{Domain{"example.org"}}}) {
    auto encoded = encode_udp_datagram(target, 9, payload);
    ASSERT_TRUE(encoded);
    auto decoded = decode_udp_datagram(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->target, target);
    EXPECT_EQ(decoded->port, 9);
    EXPECT_EQ(support::to_hex(decoded->data), "0102");
  }
  // The length field is one byte, so 255 is the longest name; 256 would wrap to 0 and is refused
  // instead.
  auto too_long = encode_udp_datagram(Domain{std::string(256, 'a')}, 1, payload);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "domain too long for SOCKS5");
}

// A /15 fixes the first octet and the top seven bits of the second. 18 and 19 differ only in the
// lowest bit, so both are inside, while 17 and 20 fall just outside.
TEST(FakeIpRange, Covers198_18Slash15) {
  EXPECT_TRUE(is_fake_ip(Ipv4{{198, 18, 0, 9}}));
  EXPECT_TRUE(is_fake_ip(Ipv4{{198, 19, 255, 255}}));
  EXPECT_FALSE(is_fake_ip(Ipv4{{198, 20, 0, 1}}));
  EXPECT_FALSE(is_fake_ip(Ipv4{{198, 17, 0, 1}}));
}

}  // namespace
}  // namespace vrax::socks
