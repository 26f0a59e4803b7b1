/*
 * Checks the packet code in both directions: parsing raw IPv4 bytes into TCP segments, UDP
 * datagrams or a reason for dropping them, and building packets from fields. Parser cases are
 * written as hex, so a single header field can be made wrong at a time. Built packets are checked
 * with transport_checksum_ok and mostly read back through dispatch_packet, which ties the two
 * directions together. The last groups cover partial checksums and cutting one oversized TCP
 * packet into segments.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/hex.hpp"
#include "tests/vrax-tun/tun_test_hosts.hpp"
#include "vrax-tun/packet/checksum.hpp"
#include "vrax-tun/packet/dispatch.hpp"
#include "vrax-tun/packet/ipv4_packet.hpp"
#include "vrax-tun/packet/tcp_segment.hpp"
#include "vrax-tun/packet/udp_datagram.hpp"

namespace {

using support::hex;
using vrax::Bytes;
using vrax::ByteSpan;
using vrax::Ipv4;
using namespace vrax::tun;
using namespace tun_test;

// transport_checksum_ok sums the pseudo-header and the transport bytes of a
// built packet, checksum included; a correct packet sums to all ones.
bool transport_checksum_ok(ByteSpan packet) {
  // Assumes a 20-byte IP header and no bytes after the datagram, since the length is taken from
  // the packet size. Bytes 12 to 19 are the two addresses and byte 9 is the protocol. finish()
  // returns the complement, so a sum of all ones comes out as 0.
  InternetChecksum sum;
  sum.add(packet.subspan(12, 8));
  sum.add_u16(packet[9]);
  sum.add_u16(static_cast<std::uint16_t>(packet.size() - ipv4_header_len));
  sum.add(packet.subspan(ipv4_header_len));
  return sum.finish() == 0;
}

// A SYN from 10.7.0.2:40000 to 93.184.216.34:443 carrying MSS 1460, NOP and
// window scale 7, then two bytes of data and two trailing bytes past the
// total length.
Bytes syn_packet() {
  // Total length 0x32 is 50: 20 bytes of IP header, 28 of TCP header (data offset 7) and 2 of
  // data. Both checksum fields are zero and the tests expect the packet to be accepted, so parsing
  // does not verify them.
  return hex(
      "4500 0032 0000 4000 4006 0000 0a070002 5db8d822"
      "9c40 01bb 00000064 00000000 7002 faf0 0000 0000"
      "020405b4 01030307"
      "abcd"
      "eeee");
}

TEST(InternetChecksum, MatchesTheWorkedExampleInAnySplit) {
  // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
  const auto data = hex("0001 f203 f4f5 f6f7");
  // 0x220d is the complement of 0xddf2.
  EXPECT_EQ(internet_checksum(data), 0x220d);
  // Odd cuts end the first part in the middle of a 16-bit word, so the sum has to remember that
  // half until the next add.
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    SCOPED_TRACE(cut);
    InternetChecksum sum;
    sum.add(ByteSpan(data).first(cut));
    sum.add(ByteSpan(data).subspan(cut));
    EXPECT_EQ(sum.finish(), 0x220d);
  }
  // A lone last byte counts as the high half of a word padded with zero, here 0x0100.
  EXPECT_EQ(internet_checksum(hex("01")), static_cast<std::uint16_t>(~0x0100));
}

TEST(InternetChecksum, AgreesWithWordByWordSummingAtEveryLength) {
  Bytes data(200);
  std::uint32_t x = 12345;
  // A fixed seed gives the same varied bytes on each run, so a failing length can be reproduced.
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (std::size_t len = 0; len <= data.size(); ++len) {
    SCOPED_TRACE(len);
    std::uint32_t sum = 0;
    // The plain reference sum: big-endian words, with an odd last byte padded. At most 100 words
    // of 0xFFFF are added, far below the 32-bit limit, so folding the carries can wait until the
    // end.
    for (std::size_t i = 0; i < len; i += 2) sum += (data[i] << 8) | (i + 1 < len ? data[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(internet_checksum(ByteSpan(data).first(len)), static_cast<std::uint16_t>(~sum));
  }
}

TEST(ParseIpv4, ReadsAddressesProtocolAndPayloadUpToTotalLength) {
  const auto pkt = syn_packet();
  auto ip = parse_ipv4(pkt);
  ASSERT_TRUE(ip) << to_string(ip.error());
  EXPECT_EQ(ip->src, app);
  EXPECT_EQ(ip->dst, remote);
  EXPECT_EQ(ip->protocol, protocol_tcp);
  // 50 - 20 = 30 bytes, although 32 follow the header in the buffer.
  EXPECT_EQ(ip->payload.size(), 0x32u - 20);  // the trailing bytes are left out

  // Header options are skipped: IHL 6 moves the payload by four bytes.
  auto with_option = hex("4600 0020 0000 0000 4011 0000 0a070002 0a070001 01010101 1234 5678 0008 0000");
  // The total length is 32 and the header takes 24, which leaves eight bytes.
  auto ip2 = parse_ipv4(with_option);
  ASSERT_TRUE(ip2);
  EXPECT_EQ(support::to_hex(ip2->payload), "1234567800080000");
}

TEST(ParseIpv4, RejectsWhatTheClientDoesNotAnswer) {
  struct Case {
    std::string name;
    std::string packet;
    PacketError error;
  };
  // The header from the flags onwards, shared by cases that change only the version, the header
  // length or the total length.
  const std::string tail = "0000 4006 0000 0a070002 5db8d822";
  // The limits are tried from both sides: IHL 4 means 16 bytes, below the minimum of 20, and IHL
  // 15 means 60, more than the packet has. Total lengths 19 and 21 miss the 20 bytes present by
  // one. For fragments, 2000 is the more-fragments bit, and 4010 shows that don't-fragment does
  // not excuse a non-zero offset.
  const Case cases[] = {
      {"empty", "", PacketError::ShortPacket},
      {"19 bytes", "4500 0014 0000 4000 4006 0000 0a070002 5db8d8", PacketError::ShortPacket},
      {"IPv6", "6000 0000 0014 0640 0000 0000 0000 0000 0000 0000", PacketError::NotIpv4},
      {"version 5", "5500 0014 0000 " + tail, PacketError::NotIpv4},
      {"IHL 4", "4400 0014 0000 " + tail, PacketError::BadHeaderLength},
      {"IHL past packet", "4f00 0014 0000 " + tail, PacketError::BadHeaderLength},
      {"more fragments", "4500 0014 0000 2000 4006 0000 0a070002 5db8d822", PacketError::Fragment},
      {"fragment offset", "4500 0014 0000 0001 4006 0000 0a070002 5db8d822", PacketError::Fragment},
      {"DF and offset", "4500 0014 0000 4010 4006 0000 0a070002 5db8d822", PacketError::Fragment},
      {"total below header", "4500 0013 0000 " + tail, PacketError::BadTotalLength},
      {"total past bytes", "4500 0015 0000 " + tail, PacketError::BadTotalLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ip = parse_ipv4(hex(c.packet));
    ASSERT_FALSE(ip);
    EXPECT_EQ(ip.error(), c.error);
  }
  // The don't-fragment flag alone is no fragment.
  EXPECT_TRUE(parse_ipv4(hex("4500 0014 0000 4000 4006 0000 0a070002 5db8d822")));
}

TEST(DispatchPacket, EveryTruncationOfASegmentIsDropped) {
  const auto pkt = syn_packet();
  ASSERT_TRUE(dispatch_packet(pkt));
  // Stops at the total length of 50, not at the buffer's 52 bytes: losing just the trailing bytes
  // would leave a complete packet.
  for (std::size_t n = 0; n < 0x32; ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(dispatch_packet(ByteSpan(pkt).first(n)));
  }
}

TEST(ParseTcp, ReadsHeaderOptionsAndPayload) {
  const auto pkt = syn_packet();
  auto in = dispatch_packet(pkt);
  ASSERT_TRUE(in);
  const auto& s = std::get<TcpSegment>(*in);
  EXPECT_EQ(s.key, (FlowKey{app, 40000, remote, 443}));
  EXPECT_EQ(s.seq, 100u);
  EXPECT_EQ(s.ack, 0u);
  EXPECT_EQ(s.flags, tcp_flags::syn);
  EXPECT_EQ(s.window, 0xfaf0);
  EXPECT_EQ(s.mss, 1460);
  EXPECT_EQ(s.window_shift, 7);
  // The two bytes past the total length do not reach the payload.
  EXPECT_EQ(support::to_hex(s.payload), "abcd");
}

TEST(ParseTcp, OptionListsEndAtTheFirstMalformedOption) {
  struct Case {
    std::string name;
    // Twelve bytes bring the TCP header to 32, and 20 + 32 = 0x34 leaves no payload.
    std::string options;  // 12 bytes: data offset 8
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> shift;
  };
  // A malformed option ends the list but not the segment: options read before it stand, and those
  // after it stay unset. In "length past header" the last option claims 10 bytes with 2 left, so
  // 1500 and 2 are kept. In "wrong mss length" the option's length of 3 is still usable, so it is
  // skipped and the window shift after it is read.
  const Case cases[] = {
      {"both", "030302 020405dc 01010101 00", 1500, 2},
      {"end of list first", "00 020405dc 030302 00000000", std::nullopt, std::nullopt},
      {"length 1 stops", "08 01 020405dc 030302 000000", std::nullopt, std::nullopt},
      {"length past header", "030302 020405dc 010101 08 0a", 1500, 2},
      {"unknown option skipped", "080a 0000000000000000 0101", std::nullopt, std::nullopt},
      {"wrong mss length", "020305 030301 010101010101", std::nullopt, 1},
      {"kind without length", "0101010101010101010101 02", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pkt = hex(
        "4500 0034 0000 4000 4006 0000 0a070002 5db8d822 9c40 01bb 00000001 00000000 8010 ffff 0000 0000" + c.options);
    auto in = dispatch_packet(pkt);
    ASSERT_TRUE(in);
    const auto& s = std::get<TcpSegment>(*in);
    EXPECT_EQ(s.mss, c.mss);
    EXPECT_EQ(s.window_shift, c.shift);
    EXPECT_TRUE(s.payload.empty());
  }
}

TEST(ParseTcp, RejectsBadDataOffsets) {
  const std::string ip = "4500 0028 0000 4000 4006 0000 0a070002 5db8d822 ";
  const std::string ports = "9c40 01bb 00000001 00000000 ";
  // Offset 4 means 16 bytes, less than the fixed header. Offset 6 on the next line means 24, more
  // than the 20 bytes the packet carries.
  EXPECT_EQ(dispatch_packet(hex(ip + ports + "4010 ffff 0000 0000")).error(), PacketError::BadDataOffset);
  EXPECT_EQ(dispatch_packet(hex(ip + ports + "6010 ffff 0000 0000")).error(), PacketError::BadDataOffset);
  // A total length of 39 leaves 19 bytes, one short of a TCP header, and that is reported before
  // the data offset is considered.
  EXPECT_EQ(
      dispatch_packet(hex("4500 0027 0000 4000 4006 0000 0a070002 5db8d822 " + ports + "5010 ffff 0000 00")).error(),
      PacketError::ShortTcpHeader);
}

// The caller supplies the UDP length, the checksum and the payload as hex, so the UDP length may
// disagree with the bytes present.
Bytes udp_packet(Ipv4 dst, std::uint16_t dst_port, const std::string& udp_len_and_rest) {
  Bytes pkt = hex("4500 0000 0000 4000 4011 0000 0a070002");
  pkt.insert(pkt.end(), dst.octets.begin(), dst.octets.end());
  vrax::append_be16(pkt, 5000);
  vrax::append_be16(pkt, dst_port);
  vrax::append(pkt, hex(udp_len_and_rest));
  // The total length is filled in last, once the size is known, so the IP header stays valid and
  // any error comes from the UDP part.
  pkt[2] = static_cast<std::uint8_t>(pkt.size() >> 8);
  pkt[3] = static_cast<std::uint8_t>(pkt.size());
  return pkt;
}

TEST(DispatchPacket, SortsUdpDatagrams) {
  struct Case {
    std::string name;
    Bytes packet;
    std::optional<PacketError> error;
    std::string payload;
  };
  const Ipv4 dns_server{{192, 0, 2, 53}};
  // In "plain", length 12 covers the 8-byte header and four bytes of payload, so the ffff after it
  // is left out. The loopback case has nothing after its ports, which shows that the address is
  // judged before the lengths. The mDNS, NetBIOS and Steam cases use a unicast address, so the
  // port alone decides there.
  const Case cases[] = {
      {"plain", udp_packet(dns_server, 53, "000c 0000 c0ffee00 ffff"), std::nullopt, "c0ffee00"},
      {"empty payload", udp_packet(dns_server, 53, "0008 0000"), std::nullopt, ""},
      {"loopback before lengths", udp_packet({{127, 0, 0, 9}}, 53, ""), PacketError::LoopbackDestination, ""},
      {"short header", udp_packet(dns_server, 53, "000c"), PacketError::ShortUdpHeader, ""},
      {"length below 8", udp_packet(dns_server, 53, "0007 0000"), PacketError::BadUdpLength, ""},
      {"length past datagram", udp_packet(dns_server, 53, "000d 0000 c0ffee00"), PacketError::BadUdpLength, ""},
      {"TUN broadcast", udp_packet({{10, 7, 0, 255}}, 9999, "0008 0000"), PacketError::LocalDiscovery, ""},
      {"broadcast", udp_packet({{255, 255, 255, 255}}, 67, "0008 0000"), PacketError::LocalDiscovery, ""},
      {"multicast", udp_packet({{239, 255, 255, 250}}, 1234, "0008 0000"), PacketError::LocalDiscovery, ""},
      {"mDNS on unicast", udp_packet(dns_server, 5353, "0008 0000"), PacketError::LocalDiscovery, ""},
      {"NetBIOS", udp_packet(dns_server, 137, "0008 0000"), PacketError::LocalDiscovery, ""},
      {"Steam discovery", udp_packet(dns_server, 27036, "0008 0000"), PacketError::LocalDiscovery, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = dispatch_packet(c.packet);
    if (c.error) {
      ASSERT_FALSE(in);
      EXPECT_EQ(in.error(), *c.error);
      // Of the errors listed here, just LocalDiscovery adds to the UDP drop counter; loopback and
      // malformed datagrams do not.
      EXPECT_EQ(counts_as_udp_drop(in.error()), *c.error == PacketError::LocalDiscovery);
      continue;
    }
    ASSERT_TRUE(in) << to_string(in.error());
    const auto& d = std::get<UdpDatagram>(*in);
    EXPECT_EQ(d.key, (FlowKey{app, 5000, dns_server, 53}));
    EXPECT_EQ(support::to_hex(d.payload), c.payload);
  }
  auto icmp = hex("4500 001c 0000 4000 4001 0000 0a070002 5db8d822 0800 f7ff 0000 0000");
  EXPECT_EQ(dispatch_packet(icmp).error(), PacketError::OtherProtocol);
}

TEST(BuildUdpDatagram, WritesTheFixedIpv4Header) {
  // A known header: 192.168.0.1 to 192.168.0.199, 115 bytes, DF, TTL 64, UDP.
  const Bytes payload(87, 0x5a);
  auto pkt = build_udp_datagram(FlowKey{{{192, 168, 0, 1}}, 53, {{192, 168, 0, 199}}, 4000}, payload);
  ASSERT_TRUE(pkt);
  // The length field 0x0073 is 115: 20 + 8 + 87.
  EXPECT_EQ(support::to_hex(ByteSpan(*pkt).first(20)), "45000073000040004011b861c0a80001c0a800c7");
  // Summing a header together with its own correct checksum gives all ones, whose complement is 0.
  EXPECT_EQ(internet_checksum(ByteSpan(*pkt).first(20)), 0);
  EXPECT_TRUE(transport_checksum_ok(*pkt));
  auto back = dispatch_packet(*pkt);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<UdpDatagram>(*back).payload.size(), 87u);
}

TEST(BuildUdpDatagram, SendsAComputedZeroChecksumAsAllOnes) {
  const FlowKey key{remote, 53, app, 5000};
  // The zero payload word adds nothing, so the checksum at bytes 26 and 27 is the complement of
  // the sum of everything else.
  auto first = build_udp_datagram(key, hex("0000"));
  ASSERT_TRUE(first);
  // A payload word equal to that checksum makes the sum fold to zero.
  const Bytes payload{(*first)[26], (*first)[27]};
  // The payload is again two bytes, so the lengths in the sum do not change. The rest plus its own
  // complement gives 0xFFFF, and the checksum computes to 0.
  auto pkt = build_udp_datagram(key, payload);
  ASSERT_TRUE(pkt);
  // In UDP over IPv4 a zero field means that no checksum was sent, so 0xFFFF, its equal in this
  // arithmetic, is written instead.
  EXPECT_EQ(vrax::load_be16(*pkt, 26), 0xFFFF);
  EXPECT_TRUE(transport_checksum_ok(*pkt));
}

TEST(BuildPackets, RefuseMoreThan65535Bytes) {
  const FlowKey key{remote, 443, app, 40000};
  // One byte more than fits: 65535 - 20 - 8 = 65507.
  const Bytes big(65508, 0);
  auto most = build_udp_datagram(key, ByteSpan(big).first(max_udp_payload));
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 65535u);
  EXPECT_EQ(build_udp_datagram(key, big).error(), PacketError::PayloadTooLarge);

  // 65535 less two 20-byte headers is 65495. The same payload fails further down because the MSS
  // option adds four bytes.
  auto tcp = build_tcp_segment({.key = key, .payload = ByteSpan(big).first(65495)});
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->size(), 65535u);
  EXPECT_TRUE(transport_checksum_ok(*tcp));
  EXPECT_EQ(build_tcp_segment({.key = key, .mss = 1380, .payload = ByteSpan(big).first(65495)}).error(),
            PacketError::PayloadTooLarge);
}

TEST(BuildTcpSegment, WritesOptionsInOrderAndReadsBack) {
  struct Case {
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> shift;
    std::string options;
  };
  // The window shift option is three bytes long, so a no-op byte (01) pads it to the four-byte
  // unit in which the data offset counts.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {1380, std::nullopt, "02040564"},
      {std::nullopt, 8, "03030801"},
      {536, 3, "0204021803030301"},
  };
  const auto data = hex("48656c6c6f");  // odd length: the checksum pads it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const OutgoingTcpSegment out{.key = {remote, 443, app, 40000},
                                 .seq = 0xfffffff0,
                                 .ack = 101,
                                 .flags = tcp_flags::ack | tcp_flags::psh,
                                 .window = 0x1234,
                                 .mss = c.mss,
                                 .window_shift = c.shift,
                                 .payload = data};
    auto pkt = build_tcp_segment(out);
    ASSERT_TRUE(pkt);
    EXPECT_EQ(support::to_hex(ByteSpan(*pkt).first(2)), "4500");
    EXPECT_EQ(vrax::load_be16(*pkt, 2), pkt->size());
    // Identification 0, don't-fragment, TTL 64 and protocol 6.
    EXPECT_EQ(support::to_hex(ByteSpan(*pkt).subspan(4, 6)), "000040004006");
    // Options start after the two 20-byte headers; the expected text has two hex digits per byte.
    EXPECT_EQ(support::to_hex(ByteSpan(*pkt).subspan(40, c.options.size() / 2)), c.options);
    EXPECT_EQ(internet_checksum(ByteSpan(*pkt).first(20)), 0);
    EXPECT_TRUE(transport_checksum_ok(*pkt));
    auto back = dispatch_packet(*pkt);
    ASSERT_TRUE(back);
    const auto& s = std::get<TcpSegment>(*back);
    EXPECT_EQ(s.key, out.key);
    EXPECT_EQ(s.seq, out.seq);
    EXPECT_EQ(s.ack, out.ack);
    EXPECT_EQ(s.flags, out.flags);
    EXPECT_EQ(s.window, out.window);
    EXPECT_EQ(s.mss, c.mss);
    EXPECT_EQ(s.window_shift, c.shift);
    EXPECT_EQ(support::to_hex(s.payload), "48656c6c6f");
  }
}

TEST(BuildTcpSegment, APartialChecksumIsThePseudoHeaderSumThatTheDeviceCompletes) {
  const FlowKey key{remote, 443, app, 40000};
  // Covers an empty payload, odd and even lengths, and 47 segments of 1380 bytes in one packet.
  for (const std::size_t len : {0u, 1u, 1380u, 1381u, 64860u}) {
    SCOPED_TRACE(len);
    Bytes payload(len);
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto packet = build_tcp_segment(
        {.key = key, .seq = 9, .ack = 5, .flags = 0x18, .payload = payload, .partial_checksum = true});
    ASSERT_TRUE(packet);
    // What the device does: sum from the TCP header to the end, the field
    // included, and store the complement in the field.
    const std::size_t field = ipv4_header_len + 16;
    // The field already holds the pseudo-header sum, not complemented, so adding up the TCP part
    // with the field included gives the full sum. finish() then returns the value to store.
    InternetChecksum rest;
    rest.add(ByteSpan(*packet).subspan(ipv4_header_len));
    const auto sum = rest.finish();
    (*packet)[field] = static_cast<std::uint8_t>(sum >> 8);
    (*packet)[field + 1] = static_cast<std::uint8_t>(sum);
    EXPECT_TRUE(transport_checksum_ok(*packet));
    // The IP header checksum is complete from the start; the device is left with the TCP one.
    EXPECT_EQ(internet_checksum(ByteSpan(*packet).first(ipv4_header_len)), 0);
  }
}

TEST(CutSuperSegment, GivesTheSegmentsADeviceWouldCut) {
  struct Case {
    std::string name;
    std::size_t payload;
    std::uint8_t flags;
    std::vector<std::size_t> lens;
  };
  // Every cut but the last takes 1380 bytes: 3000 gives 1380, 1380 and 240. An exact multiple
  // leaves no empty segment at the end, yet a packet without payload still gives one, so a bare
  // FIN is not lost.
  const Case cases[] = {
      {"a short last segment", 3000, tcp_flags::ack | tcp_flags::psh, {1380, 1380, 240}},
      {"whole segments", 2760, tcp_flags::ack | tcp_flags::psh, {1380, 1380}},
      {"less than one segment", 100, tcp_flags::ack, {100}},
      {"FIN on the last only", 1500, tcp_flags::ack | tcp_flags::fin, {1380, 120}},
      {"a bare FIN", 0, tcp_flags::ack | tcp_flags::fin, {0}},
  };
  const FlowKey key{remote, 443, app, 40000};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload(c.payload);
    for (std::size_t i = 0; i < c.payload; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + 1);
    // Built with a partial checksum, while the pieces cut from it must carry complete ones.
    const auto super = build_tcp_segment({.key = key,
                                          .seq = 0xFFFFFF00,
                                          .ack = 77,
                                          .flags = c.flags,
                                          .window = 500,
                                          .payload = payload,
                                          .partial_checksum = true});
    ASSERT_TRUE(super);
    const auto cut = cut_super_segment(*super, 1380);
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->size(), c.lens.size());
    Bytes joined;
    // Starts 256 below the wrap, so after a first segment of 1380 bytes the next sequence number
    // is 1124.
    std::uint32_t seq = 0xFFFFFF00;
    for (std::size_t i = 0; i < cut->size(); ++i) {
      const auto& packet = (*cut)[i];
      EXPECT_TRUE(transport_checksum_ok(packet));
      EXPECT_EQ(internet_checksum(ByteSpan(packet).first(ipv4_header_len)), 0);
      const auto in = dispatch_packet(packet);
      ASSERT_TRUE(in);
      const auto& segment = std::get<TcpSegment>(*in);
      EXPECT_EQ(segment.key, key);
      EXPECT_EQ(segment.seq, seq);  // wraps past 2^32
      EXPECT_EQ(segment.ack, 77u);
      EXPECT_EQ(segment.window, 500);
      EXPECT_EQ(segment.payload.size(), c.lens[i]);
      const bool last = i + 1 == cut->size();
      // PSH and FIN are held back for the last piece: a FIN on an earlier one would end the stream
      // before the remaining bytes.
      EXPECT_EQ(segment.flags, last ? c.flags : c.flags & ~(tcp_flags::psh | tcp_flags::fin));
      joined.insert(joined.end(), segment.payload.begin(), segment.payload.end());
      seq += static_cast<std::uint32_t>(segment.payload.size());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(CutSuperSegment, RefusesWhatIsNotATcpPacket) {
  const FlowKey key{remote, 443, app, 40000};
  const auto udp = build_udp_datagram(key, Bytes(10, 1));
  ASSERT_TRUE(udp);
  EXPECT_EQ(cut_super_segment(*udp, 1380).error(), PacketError::OtherProtocol);
  const auto tcp = build_tcp_segment({.key = key, .payload = Bytes(3000, 2)});
  ASSERT_TRUE(tcp);
  // The header announces 3040 bytes but 30 are given, so the packet is refused before anything is
  // cut.
  EXPECT_EQ(cut_super_segment(ByteSpan(*tcp).first(30), 1380).error(), PacketError::BadTotalLength);
}

TEST(PacketError, EveryReasonHasAText) {
  // Relies on PayloadTooLarge being the last enumerator and on values running from 0 without gaps;
  // a reason added after it needs this bound moved.
  for (int e = 0; e <= static_cast<int>(PacketError::PayloadTooLarge); ++e) {
    SCOPED_TRACE(e);
    EXPECT_FALSE(to_string(static_cast<PacketError>(e)).empty());
    EXPECT_NE(to_string(static_cast<PacketError>(e)), "unknown packet error");
  }
}

}  // namespace
