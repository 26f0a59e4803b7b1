/*
 * Drives a proxy listener over real loopback sockets with raw SOCKS5 bytes, plain HTTP and curl,
 * then checks the reply bytes, the log lines on stderr and what reached the tunnel side. The TCP
 * tests create their own ProxyPort and speak to it through connect_request; the UDP tests mostly
 * share a fixture that sets up an association and frames datagrams. Settings on the proxy's
 * tunnels or config are made before the client connects. Stderr capture likewise starts before the
 * connection and is read once the exchange is over, after a short pause where the log line may
 * come late.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <chrono>

#include "bin/vrax-client/direct/relay.hpp"
#include "bin/vrax-client/mixed_inbound/mixed_inbound.hpp"
#include "bin/vrax-client/socks/socks_server.hpp"
#include "support/hex.hpp"
#include "tests/vrax-client/inbound_fixture.hpp"
#include "vrax-cloak/frame/control_frame.hpp"
#include "vrax-control/status/status_report.hpp"

namespace inbound_test {
namespace {

using namespace vrax;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using support::hex;
using support::to_hex;

// Returns hex text rather than bytes, so that callers can put the greeting "050100" in front and
// convert the whole with one hex() call. `address_hex` must start with the address type byte and,
// for a name, its length byte. The port becomes four digits in network order: 80 gives "0050" and
// 443 gives "01bb".
std::string connect_request(std::string_view address_hex, std::uint16_t port) {
  // Four digits and the terminating zero; a 16-bit port never needs more.
  char port_hex[5];
  std::snprintf(port_hex, sizeof port_hex, "%04x", port);
  return "050100" + std::string(address_hex) + port_hex;
}

// Each case: bytes written at once, the exact bytes expected back before the
// server closes the connection, and the logged error if any.
TEST(Socks5Server, RepliesAndClosesOnEachRefusal) {
  // An empty `logged` means that stderr must stay empty; other texts are compared with a newline
  // added.
  struct Case {
    const char* name;
    std::string request_hex;
    std::string reply_hex;
    std::string logged;
  };
  // A reply that gets past the greeting starts with "0500", the chosen method. The ten bytes after
  // it are version, result code, a zero, address type 01, four address bytes and two port bytes,
  // so "05070001000000000000" is result 07 with an all-zero IPv4 endpoint. Rows that end at "0500"
  // expect the connection to close without any result code.
  const Case cases[] = {
      {"only username/password offered", "050102", "05ff", ""},
      {"no methods", "0500", "05ff", ""},
      {"version 4 greeting", "0401000000", "", ""},
      {"BIND",
       "050100"
       "05020001"
       "7f000001"
       "0050",
       "0500"
       "05070001000000000000",
       ""},
      {"version 4 request",
       "050100"
       "04010001"
       "7f000001"
       "0050",
       "0500"
       "05010001000000000000",
       "client conn ended: invalid SOCKS5 request"},
      {"ATYP 5",
       "050100"
       "05010005"
       "7f000001"
       "0050",
       "0500"
       "05080001000000000000",
       "client conn ended: unsupported SOCKS5 ATYP 0x05"},
      {"empty domain",
       "050100"
       "05010003"
       "00"
       "0050",
       "0500", "client conn ended: invalid SOCKS5 domain length"},
      {"IPv6 destination",
       "050100" + connect_request("04"
                                  "00000000000000000000000000000001",
                                  80),
       "0500"
       "05040001000000000000",
       ""},
      {"unknown fake IP",
       "050100" + connect_request("01"
                                  "c6120009",
                                  80),
       "0500"
       "05040001000000000000",
       ""},
      {"blocked",
       "050100" + connect_request("03"
                                  "0c"
                                  "626c6f636b65642e74657374",
                                  443),
       "0500"
       "05020001000000000000",
       "route blocked.test:443 -> block"},
      {"early eof",
       "050100"
       "0501",
       "0500", "client conn ended: early eof"},
  };
  // One proxy serves all the rows, so a refused client must also leave the listener able to take
  // the next one.
  ProxyPort proxy;
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is picked by the row's name, so renaming the "early eof" row means
    // changing this string as well. The string_view makes this a comparison of text and not of
    // pointers.
    const auto r = exchange_until_close(io, proxy.port(), hex(c.request_hex), std::string_view(c.name) == "early eof");
    EXPECT_EQ(to_hex(r.reply), c.reply_hex);
    EXPECT_EQ(r.logged, c.logged.empty() ? "" : c.logged + "\n");
  }
}

TEST(Socks5Server, CurlFetchesAFileDirectAndThroughTheTunnel) {
  ProxyPort proxy;
  WebServer web;
  const std::string p = std::to_string(proxy.port()), w = std::to_string(web.port());
  // With --socks5-hostname curl passes the name to the proxy; with --socks5 it resolves the host
  // itself and sends an address. The choice of option therefore decides which kind of SOCKS5
  // request is tested.
  const char* routes[][2] = {
      {"--socks5-hostname", "localhost"},    // direct by name, OS resolver
      {"--socks5", "127.0.0.1"},             // tunnel by address
      {"--socks5-hostname", "tunnel.test"},  // tunnel by name
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r[1]);
    // cut keeps the 64 hex digits and drops the file name that sha256sum prints. A failed or
    // shortened download shows up as a different hash, since the pipeline hides curl's exit
    // status.
    const auto sha = run_command(std::string("curl -sS --max-time 60 ") + r[0] + " 127.0.0.1:" + p + " http://" + r[1] +
                                 ":" + w + "/big.bin | sha256sum | cut -c1-64");
    EXPECT_EQ(sha, web.big_sha256());
  }
  // Three fetches but two upstreams: the direct one must not open any, and the two tunnelled ones
  // account for one each.
  EXPECT_EQ(proxy.tunnels().opened_upstreams().size(), 2u);
}

// A direct route to the proxy port itself would relay the request back to
// us, again and again, until the descriptors run out. Both front ends close
// the client instead, with the refusal logged.
TEST(Socks5Server, DirectConnectionsToTheProxyPortItselfAreRefused) {
  ProxyPort proxy;
  asio::io_context io;
  const std::string self = "localhost:" + std::to_string(proxy.port());
  const std::string refusal = "client conn ended: direct connection to the proxy port itself refused (127.0.0.1:" +
                              std::to_string(proxy.port()) + ")\n";
  const std::string loop_request = "GET http://" + self + "/ HTTP/1.1\r\nHost: " + self + "\r\n\r\n";
  {
    SCOPED_TRACE("SOCKS5");
    testing::internal::CaptureStderr();
    auto s = connect_to(io, proxy.port());
    send_all(s, hex("050100" + connect_request("03"
                                               "09"
                                               "6c6f63616c686f7374",
                                               proxy.port())));
    // The SOCKS5 client is told the connection succeeded. It learns of the refusal only from the
    // close, which must come without a single further byte.
    EXPECT_EQ(to_hex(read_exactly(s, 12)),
              "0500"
              "05000001000000000000");
    send_all(s, loop_request);
    EXPECT_TRUE(read_to_end(s).empty());
    // The client can see the close before the log line is written, so ending the capture at once
    // could miss it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "route " + self + " -> direct\n" + refusal);
  }
  {
    SCOPED_TRACE("HTTP");
    testing::internal::CaptureStderr();
    auto s = connect_to(io, proxy.port());
    // The same request without a SOCKS5 handshake reaches the HTTP front end on the same port. It
    // too must be closed without a response and log the same two lines.
    send_all(s, loop_request);
    EXPECT_TRUE(read_to_end(s).empty());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "route " + self + " -> direct\n" + refusal);
  }
}

// The address c6120005 is one the proxy can turn back into a name, which then takes the direct
// route. Its neighbour c6120009 in the refusal table has no name and gets result 04 instead.
TEST(Socks5Server, KnownFakeIpConnectsByName) {
  ProxyPort proxy;
  EchoServers echo;
  asio::io_context io;
  auto s = connect_to(io, proxy.port());
  send_all(s, hex("050100" + connect_request("01"
                                             "c6120005",
                                             echo.tcp_port())));
  // Direct (198.18.0.5 is "localhost"): bound address 0.0.0.0 port 0.
  EXPECT_EQ(to_hex(read_exactly(s, 12)),
            "0500"
            "05000001000000000000");
  send_all(s, "hello");
  s.shutdown(tcp::socket::shutdown_send);  // half-close: the answer still arrives
  const auto answer = read_to_end(s);
  // The echo server answers with the number of bytes it received, and "hello" is five.
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "got 5 bytes");
}

TEST(Socks5Server, DirectPathPassesOnDataSentWithTheRequest) {
  ProxyPort proxy;
  EchoServers echo;
  asio::io_context io;
  auto s = connect_to(io, proxy.port());
  auto bytes_out = hex("050100" + connect_request("01"
                                                  "c6120005",
                                                  echo.tcp_port()));
  // The payload shares one write with the greeting and the request, so the proxy may read it along
  // with them. Bytes read past the end of the request must be passed on, or the count below would
  // fall short of five.
  append(bytes_out, as_bytes("hello"));
  send_all(s, bytes_out);
  EXPECT_EQ(to_hex(read_exactly(s, 12)),
            "0500"
            "05000001000000000000");
  s.shutdown(tcp::socket::shutdown_send);
  const auto answer = read_to_end(s);
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "got 5 bytes");
}

TEST(Socks5Server, TunnelCarriesEarlyDataInTheOpenRequest) {
  ProxyPort proxy;
  EchoServers echo;
  asio::io_context io;
  auto s = connect_to(io, proxy.port());
  // Greeting, request and first data in one write, without waiting for replies.
  auto bytes_out = hex("050100" + connect_request("01"
                                                  "7f000001",
                                                  echo.tcp_port()));
  append(bytes_out, as_bytes("early"));
  send_all(s, bytes_out);
  EXPECT_EQ(to_hex(read_exactly(s, 12)),
            "0500"
            "050000017f0000010000");
  send_all(s, " and late");
  s.shutdown(tcp::socket::shutdown_send);
  const auto answer = read_to_end(s);
  // "early" is 5 bytes and " and late" is 9, so 14 means that nothing was lost or sent twice
  // between the open request and the stream.
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "got 14 bytes");
  const auto requests = proxy.tunnels().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The second write happens only after the reply was read, so it has to travel as stream data and
  // must not appear here.
  EXPECT_EQ(std::string(requests[0].initial_data.begin(), requests[0].initial_data.end()), "early");
  EXPECT_EQ(requests[0].target, (TargetAddress{Ipv4{{127, 0, 0, 1}}}));
}

TEST(Socks5Server, FailedTunnelOpenRepliesGeneralFailure) {
  ProxyPort proxy(std::nullopt, 0);
  proxy.tunnels().refuse_opens = true;
  asio::io_context io;
  testing::internal::CaptureStderr();
  auto s = connect_to(io, proxy.port());
  send_all(s, hex("050100" + connect_request("01"
                                             "7f000001",
                                             9)));
  // Reading to the end checks that the close follows result 01 with nothing in between. Port 9
  // needs no listener, because the open is refused before a target matters.
  EXPECT_EQ(to_hex(read_to_end(s)),
            "0500"
            "05010001000000000000");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "client conn ended: open SOCKS TCP stream: acquire upstream: connection refused\n");
}

// Gives each test a fresh proxy, echo server and io_context. An association lives only as long as
// the TCP connection passed to associate, so a test must keep that socket open while it uses the
// relay endpoint. Sockets made in a test body are destroyed before io_, which they depend on.
class Socks5Udp : public ::testing::Test {
 protected:
  // associate returns the relay endpoint from the reply.
  // associate returns the relay endpoint from the reply; `client` is the
  // endpoint named in the request (zeros: not named).
  udp::endpoint associate(tcp::socket& s, udp::endpoint client = {asio::ip::address_v4::any(), 0}) {
    // The greeting and the request go out in one write. The type byte 01 fixes the address to
    // IPv4, and to_v4 throws for an IPv6 `client`. The default endpoint adds six zero bytes.
    Bytes request =
        hex("050100"
            "05030001");
    append(request, client.address().to_v4().to_bytes());
    append_be16(request, client.port());
    send_all(s, request);
    const auto reply = read_exactly(s, 12);
    // Of the twelve reply bytes the first ten are fixed: two for the method, four of header and
    // the loopback address. The relay port is chosen at run time and sits in the last two, at
    // offset 10.
    EXPECT_EQ(to_hex(ByteSpan(reply).first(10)),
              "0500"
              "050000017f000001");
    return udp::endpoint(asio::ip::address_v4::loopback(), load_be16(reply, 10));
  }
  static Bytes datagram(std::uint8_t frag, std::uint16_t port, std::string_view payload) {
    Bytes d = hex("0000");
    d.push_back(frag);
    append(d, hex("01 7f000001"));
    append_be16(d, port);
    append(d, as_bytes(payload));
    return d;
  }
  // Gives nullopt on a timeout or any other error, so each check that nothing arrives costs the
  // full timeout of client_socket. A socket without that timeout would block here for good. An
  // empty datagram is an empty Bytes, not nullopt.
  static std::optional<Bytes> receive(udp::socket& u) {
    // Not Asio's receive: it waits on past SO_RCVTIMEO.
    std::array<std::uint8_t, 2048> buffer{};
    const auto n = ::recv(u.native_handle(), buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Port 0 lets the system pick a free port, so two sockets on the same address still count as
  // different senders.
  static udp::socket client_socket(asio::io_context& io, const char* address) {
    udp::socket u(io, udp::endpoint(asio::ip::make_address(address), 0));
    // Half a second, given in microseconds. An answer slower than this is taken for a dropped
    // datagram.
    timeval tv{0, 500'000};
    ::setsockopt(u.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return u;
  }
  ProxyPort proxy_;
  EchoServers echo_;
  asio::io_context io_;
};

TEST_F(Socks5Udp, EchoThroughTheAssociation) {
  auto s = connect_to(io_, proxy_.port());
  const auto relay = associate(s);
  auto u = client_socket(io_, "127.0.0.1");
  // The fragment is sent first on purpose: if it were relayed, its echo would arrive ahead of the
  // "ping" and fail the comparison.
  u.send_to(asio::buffer(datagram(1, echo_.udp_port(), "fragment")), relay);  // FRAG 1: dropped
  u.send_to(asio::buffer(datagram(0, echo_.udp_port(), "ping")), relay);
  auto answer = receive(u);
  ASSERT_TRUE(answer);
  EXPECT_EQ(to_hex(*answer), to_hex(datagram(0, echo_.udp_port(), "ping")));
  EXPECT_FALSE(receive(u));  // nothing for the dropped fragment
  const auto requests = proxy_.tunnels().requests();
  // The association opens one stream and uses it for its datagrams, rather than opening one for
  // each.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].command, frame::Command::UdpAssociate);
}

TEST_F(Socks5Udp, DropsDatagramsFromAnotherHost) {
  auto s = connect_to(io_, proxy_.port());
  const auto relay = associate(s);
  auto stranger = client_socket(io_, "127.0.0.2");
  stranger.send_to(asio::buffer(datagram(0, echo_.udp_port(), "intruder")), relay);
  EXPECT_FALSE(receive(stranger));
  // The stranger sent first and must not have claimed the association: a client at the TCP peer's
  // address is still accepted afterwards.
  auto u = client_socket(io_, "127.0.0.1");
  u.send_to(asio::buffer(datagram(0, echo_.udp_port(), "ping")), relay);
  ASSERT_TRUE(receive(u));
}

// Another process on the same host must neither feed the association nor
// receive its replies.
TEST_F(Socks5Udp, RepliesGoOnlyToTheFirstSender) {
  auto s = connect_to(io_, proxy_.port());
  const auto relay = associate(s);
  auto u = client_socket(io_, "127.0.0.1");
  // Both sockets have the same address, so the port alone separates the client from the other
  // process.
  auto other = client_socket(io_, "127.0.0.1");
  u.send_to(asio::buffer(datagram(0, echo_.udp_port(), "ping")), relay);
  auto answer = receive(u);
  ASSERT_TRUE(answer);
  EXPECT_EQ(to_hex(*answer), to_hex(datagram(0, echo_.udp_port(), "ping")));
  other.send_to(asio::buffer(datagram(0, echo_.udp_port(), "intruder")), relay);
  EXPECT_FALSE(receive(other));
  EXPECT_FALSE(receive(u));  // the intruder's datagram was not relayed either
  // A refused sender must not disturb the association, so the first one can go on using it.
  u.send_to(asio::buffer(datagram(0, echo_.udp_port(), "again")), relay);
  answer = receive(u);
  ASSERT_TRUE(answer);
  EXPECT_EQ(to_hex(*answer), to_hex(datagram(0, echo_.udp_port(), "again")));
}

TEST_F(Socks5Udp, TheRequestNamesTheClientsEndpoint) {
  // Created before the association, because its port is part of the request.
  auto u = client_socket(io_, "127.0.0.1");
  auto other = client_socket(io_, "127.0.0.1");
  auto s = connect_to(io_, proxy_.port());
  const auto relay = associate(s, u.local_endpoint());
  // By the first-sender rule this socket would win the association. The endpoint named in the
  // request has to take precedence over arrival order.
  other.send_to(asio::buffer(datagram(0, echo_.udp_port(), "first, but not the client")), relay);
  EXPECT_FALSE(receive(other));
  u.send_to(asio::buffer(datagram(0, echo_.udp_port(), "ping")), relay);
  auto answer = receive(u);
  ASSERT_TRUE(answer);
  EXPECT_EQ(to_hex(*answer), to_hex(datagram(0, echo_.udp_port(), "ping")));
  EXPECT_FALSE(receive(other));
}

TEST_F(Socks5Udp, FallsBackToTheSharedPoolWithAMessage) {
  proxy_.tunnels().refuse_dedicated = true;
  testing::internal::CaptureStderr();
  auto s = connect_to(io_, proxy_.port());
  // associate checks for a success reply itself, so this also shows that the association comes up
  // although the dedicated stream was refused.
  associate(s);
  // Read without a pause: the message has to be written before the success reply goes out.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "socks-udp: dedicated UDP_ASSOCIATE stream failed (open SOCKS UDP dedicated stream: acquire dedicated "
            "upstream: connection refused); falling back to shared pool\n");
}

TEST(Socks5UdpSetUp, EndsWithoutAReplyWhenTheAssociationNeverComesUp) {
  struct Case {
    const char* title;
    // In this field and the next, nullopt leaves the tunnel side at its normal behaviour, so each
    // row disturbs just one thing.
    std::optional<FarEnd> far_end;
    std::optional<Bytes> first_reply;
    std::string logged;
  };
  const Case cases[] = {
      {"stream reset", FarEnd::ResetOnOpen, std::nullopt,
       "client conn ended: server closed UDP_ASSOCIATE stream before READY\n"},
      {"another control frame", std::nullopt, *frame::encode_control(frame::HeartbeatPong{{0, 0, 0, 1}}),
       "client conn ended: expected UDP assoc ready, got HeartbeatPong { nonce: [0, 0, 0, 1] }\n"},
      {"undecodable", std::nullopt, Bytes{0x99}, "client conn ended: unknown KRDGP control op 0x99\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A new proxy for each row, since the far end and the first reply are set on its tunnels and
    // would carry over.
    ProxyPort proxy;
    if (c.far_end) proxy.tunnels().set_far_end("default", *c.far_end);
    proxy.tunnels().udp_first_reply = c.first_reply;
    asio::io_context io;
    const auto ended = exchange_until_close(io, proxy.port(),
                                            hex("050100"
                                                "05030001"
                                                "000000000000"),
                                            false);
    // Only the method answer arrives. Unlike a refused TCP open, which gets result 01, a failed
    // association is closed without any result code.
    EXPECT_EQ(to_hex(ended.reply), "0500");
    EXPECT_EQ(ended.logged, c.logged);
  }
}

TEST_F(Socks5Udp, ClosingTheControlConnectionEndsTheAssociation) {
  // Declared outside the block so that the endpoint outlives the control connection, which closes
  // when `s` is destroyed.
  udp::endpoint relay;
  {
    auto s = connect_to(io_, proxy_.port());
    relay = associate(s);
  }
  // Leaves the proxy time to notice the close. The send below succeeds even with no relay
  // listening, since the socket is unconnected; only the missing answer shows that the association
  // is gone.
  std::this_thread::sleep_for(200ms);
  auto u = client_socket(io_, "127.0.0.1");
  u.send_to(asio::buffer(datagram(0, echo_.udp_port(), "late")), relay);
  EXPECT_FALSE(receive(u));
}

// With the game configured, its server addresses never take the legacy
// association: the datagram is refused before anything is sent, and the
// association keeps relaying everything else.
TEST_F(Socks5Udp, RefusesMarathonServersAndRelaysTheRest) {
  // The settings go into a copy that then replaces the shared pointer, before the client connects.
  auto game_config = std::make_shared<config::ClientConfig>(*proxy_.context().config);
  game_config->tanquil_process_names = {"Marathon.exe"};
  game_config->native_udp_game_realtime_enabled = true;
  proxy_.context().config = game_config;
  // The counter belongs to the whole process and other tests may have raised it, so only the
  // difference is checked.
  const auto refusals_before = control::game_udp_refusals.load();

  testing::internal::CaptureStderr();
  auto s = connect_to(io_, proxy_.port());
  const auto relay = associate(s);
  auto u = client_socket(io_, "127.0.0.1");
  // Written out by hand because datagram() can only address 127.0.0.1.
  Bytes to_server = hex("000000 01 23d90a14 c352");  // 35.217.10.20:50002
  append(to_server, as_bytes("match"));
  u.send_to(asio::buffer(to_server), relay);
  u.send_to(asio::buffer(datagram(0, echo_.udp_port(), "ping")), relay);
  // Datagrams are handled in order: once the echo is back, the refusal is done.
  auto answer = receive(u);
  ASSERT_TRUE(answer);
  EXPECT_EQ(to_hex(*answer), to_hex(datagram(0, echo_.udp_port(), "ping")));

  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Tanquil UDP unavailable for 35.217.10.20:50002; legacy UDP_ASSOCIATE fallback is forbidden to avoid "
            "high ping (Marathon realtime UDP must not use legacy UDP_ASSOCIATE)\n");
  EXPECT_EQ(control::game_udp_refusals.load() - refusals_before, 1u);
  // The echo server is the one target the tunnel side saw, so nothing of the refused datagram was
  // sent upstream.
  const auto sent = proxy_.tunnels().datagram_targets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, TargetAddress(Ipv4{{127, 0, 0, 1}}));
  EXPECT_EQ(sent[0].second, echo_.udp_port());
}

}  // namespace
}  // namespace inbound_test
