#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio/ip/udp.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "tests/e2e/mirror_server.hpp"
#include "tests/e2e/tunnel_chain.hpp"
#include "tests/support/hex.hpp"
#include "tests/vrax-client/inbound_fixture.hpp"

namespace e2e {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using inbound_test::connect_to;
using inbound_test::read_exactly;
using inbound_test::read_to_end;
using inbound_test::send_all;
using support::hex;
using support::to_hex;

constexpr std::uint64_t file_size = 4 << 20;  // inbound_test::WebServer's big.bin

std::string port_hex(std::uint16_t port) {
  char text[5];
  std::snprintf(text, sizeof text, "%04x", port);
  return text;
}

// fetch_sha256: the SHA-256 of what curl fetches from `url` with `proxy_options`.
// An empty --noproxy list keeps a no_proxy variable of the environment from
// sending loopback requests around the proxy.
std::string fetch_sha256(const std::string& proxy_options, const std::string& url) {
  return inbound_test::run_command("curl -sS --max-time 60 --noproxy '' " + proxy_options + " '" + url +
                                   "' | sha256sum | cut -c1-64");
}

// established_to: established TCP connections from this machine's sockets
// to 127.0.0.1:`port`, as the kernel lists them.
int established_to(std::uint16_t port) {
  char remote_wanted[16];
  std::snprintf(remote_wanted, sizeof remote_wanted, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == remote_wanted && state == "01") ++count;
  }
  return count;
}

// settled_established_to: established_to once connections that earlier tests
// ended have finished closing (the count holds still for 600 ms).
int settled_established_to(std::uint16_t port) {
  int count = established_to(port);
  int steady = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (steady < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int now = established_to(port);
    steady = now == count ? steady + 1 : 0;
    count = now;
  }
  return count;
}

std::string big_file_url(const char* host, std::uint16_t web_port) {
  return std::string("http://") + host + ":" + std::to_string(web_port) + "/big.bin";
}

// The servers behind the tunnel and one vrax-server, shared by a suite.
struct Backends {
  TempDir dir;
  Identity identity = Identity::generate();
  inbound_test::WebServer web;
  inbound_test::EchoServers echo;
  MirrorServer mirror;
  TunnelServer server{dir, identity};
};

// The whole chain with every route through the tunnel.
class ThroughTheTunnel : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      backends_ = std::make_unique<Backends>();
      if (backends_->server.port() == 0) {
        setup_error_ = "vrax-server did not start: " + backends_->server.process().stderr_text();
        return;
      }
      client_ = std::make_unique<ClientProcess>(
          backends_->dir, "tunnel",
          client_config(backends_->identity, backends_->server.port(),
                        "default_action = { kind = \"proxy\", upstream = \"loop\" }\n"));
      if (!client_->ready()) setup_error_ = "vrax-client not ready:\n" + client_->what_happened();
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    client_.reset();
    backends_.reset();
  }
  void SetUp() override { ASSERT_EQ(setup_error_, ""); }

  static std::uint16_t web_port() { return backends_->web.port(); }
  // As sha256sum prints it for standard input: the hex digest and a newline.
  static const std::string& file_sha256() { return backends_->web.big_sha256(); }

  static inline std::unique_ptr<Backends> backends_;
  static inline std::unique_ptr<ClientProcess> client_;
  static inline std::string setup_error_;
};

TEST_F(ThroughTheTunnel, CurlFetchesTheFileIntact) {
  const std::string proxy = "127.0.0.1:" + std::to_string(client_->proxy_port());
  struct Case {
    const char* name;
    std::string options;
    const char* host;
  };
  const Case cases[] = {
      {"SOCKS5, name resolved by the server", "--socks5-hostname " + proxy, "localhost"},
      {"SOCKS5, address", "--socks5 " + proxy, "127.0.0.1"},
      {"HTTP proxy, plain GET", "-x http://" + proxy, "127.0.0.1"},
      {"HTTP proxy, CONNECT", "-p -x http://" + proxy, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetch_sha256(c.options, big_file_url(c.host, web_port())), file_sha256());
  }
  EXPECT_TRUE(client_->process().running()) << client_->what_happened();
}

TEST_F(ThroughTheTunnel, ParallelFetchesOutgrowOneConnectionIntact) {
  // Ten fetches at once: more streams than one pooled connection takes (8),
  // each file larger than a stream's receive window.
  TempDir out;
  std::string command =
      "curl -sS --max-time 60 --noproxy '' --socks5 127.0.0.1:" + std::to_string(client_->proxy_port()) +
      " -Z --parallel-immediate --parallel-max 10 --no-progress-meter";
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    command += " -o " + out.path() + "/f" + std::to_string(i) + " " + big_file_url("127.0.0.1", web_port());
    expected += file_sha256().substr(0, 64) + "  f" + std::to_string(i) + "\n";
  }
  inbound_test::run_command(command);
  EXPECT_EQ(inbound_test::run_command("cd " + out.path() + " && sha256sum f*"), expected) << client_->what_happened();

  const auto status = nlohmann::json::parse(client_->ctl("status --json"), nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_GE(status["upstreams"][0].value("warm_connections", 0), 2) << status.dump();
}

TEST_F(ThroughTheTunnel, PipelinedUploadComesBackWhileItIsStillBeingSent) {
  // Greeting, request and 4 MiB in one go, without waiting for a reply: the
  // first bytes ride in the open request. The mirror sends everything back
  // while we are still sending, and after our FIN it finishes and closes.
  std::mt19937_64 rng(7);
  vrax::Bytes upload(file_size);
  for (auto& b : upload) b = static_cast<std::uint8_t>(rng());
  vrax::Bytes request =
      hex("050100"
          "05010001"
          "7f000001" +
          port_hex(backends_->mirror.port()));

  asio::io_context io;
  auto s = connect_to(io, client_->proxy_port());
  const int fd = s.native_handle();
  std::thread sender([&] {
    for (vrax::ByteSpan part : {vrax::ByteSpan(request), vrax::ByteSpan(upload)}) {
      while (!part.empty()) {
        const auto n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        part = part.subspan(static_cast<std::size_t>(n));
      }
    }
    ::shutdown(fd, SHUT_WR);
  });
  const auto back = read_to_end(s);
  sender.join();
  ASSERT_GE(back.size(), 12u) << client_->what_happened();
  EXPECT_EQ(to_hex(std::span(back).first(12)),
            "0500"
            "050000017f0000010000");
  EXPECT_EQ(back.size() - 12, upload.size());
  EXPECT_TRUE(std::equal(upload.begin(), upload.end(), back.begin() + 12, back.end())) << "bytes differ";
}

TEST_F(ThroughTheTunnel, ClientThatResetsEndsItsStreamQuietly) {
  const int ended_before = backends_->mirror.ended();
  {
    asio::io_context io;
    auto s = connect_to(io, client_->proxy_port());
    send_all(s, hex("050100"
                    "05010001"
                    "7f000001" +
                    port_hex(backends_->mirror.port())));
    ASSERT_EQ(to_hex(read_exactly(s, 12)),
              "0500"
              "050000017f0000010000");
    send_all(s, "mirror me");
    ASSERT_EQ(read_exactly(s, 9).size(), 9u);
    // Lingering zero seconds makes close() send RST; Asio's destructor
    // would undo the option and close gracefully.
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  }
  // The stream's reset reaches the target: its connection ends.
  ASSERT_TRUE(backends_->mirror.wait_until_ended(ended_before + 1, std::chrono::seconds(10)))
      << client_->what_happened();

  // An error that is always shown, as a marker: what was logged before it
  // shows now.
  asio::io_context io;
  auto s = connect_to(io, client_->proxy_port());
  send_all(s, hex("050100"
                  "04010001"
                  "7f000001"
                  "0050"));
  EXPECT_EQ(to_hex(read_to_end(s)),
            "0500"
            "05010001000000000000");
  ASSERT_TRUE(
      client_->process().wait_for_stderr("client conn ended: invalid SOCKS5 request\n", std::chrono::seconds(10)))
      << client_->what_happened();
  EXPECT_EQ(client_->process().stderr_text().find("reset by peer"), std::string::npos) << client_->what_happened();
}

TEST_F(ThroughTheTunnel, HttpConnectCarriesBytesSentWithTheHead) {
  // The bytes behind the head ride in the open request; the answer comes
  // only once the server has confirmed the connect.
  asio::io_context io;
  auto s = connect_to(io, client_->proxy_port());
  send_all(s, "CONNECT 127.0.0.1:" + std::to_string(backends_->mirror.port()) + " HTTP/1.1\r\n\r\nping");
  send_all(s, " pong");
  s.shutdown(tcp::socket::shutdown_send);
  const auto answer = read_to_end(s);
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "HTTP/1.1 200 Connection Established\r\n\r\nping pong")
      << client_->what_happened();
}

TEST_F(ThroughTheTunnel, PlainHttpRequestArrivesInOriginFormWithItsBody) {
  // The mirror shows exactly what reached the target: the request line
  // rewritten, the headers as sent, then the body, in order.
  const std::string authority = "127.0.0.1:" + std::to_string(backends_->mirror.port());
  const std::string headers = "Host: " + authority + "\r\nContent-Length: 100000\r\nX-Order: kept\r\n\r\n";
  std::string body(100000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);

  asio::io_context io;
  auto s = connect_to(io, client_->proxy_port());
  send_all(s, "POST http://" + authority + "/upload?x=1 HTTP/1.1\r\n" + headers + body.substr(0, 3000));
  send_all(s, std::string_view(body).substr(3000));
  s.shutdown(tcp::socket::shutdown_send);
  const auto answer = read_to_end(s);
  const std::string expected = "POST /upload?x=1 HTTP/1.1\r\n" + headers + body;
  EXPECT_EQ(answer.size(), expected.size()) << client_->what_happened();
  EXPECT_TRUE(std::string(answer.begin(), answer.end()) == expected) << "bytes differ";
}

TEST_F(ThroughTheTunnel, UdpAssociateCarriesDatagramsBothWays) {
  asio::io_context io;
  auto control = connect_to(io, client_->proxy_port());
  // The request's address is ignored; the reply names the relay socket.
  send_all(control, hex("050100"
                        "05030001"
                        "00000000"
                        "0000"));
  const auto reply = read_exactly(control, 12);
  ASSERT_EQ(reply.size(), 12u) << client_->what_happened();
  ASSERT_EQ(to_hex(std::span(reply).first(10)),
            "0500"
            "050000017f000001");
  const udp::endpoint relay(asio::ip::address_v4::loopback(), vrax::load_be16(reply, 10));

  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  timeval wait{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // The echo answers from the address the datagram went to, so the relayed
  // answer carries the request's own header.
  const std::string header =
      "000000"
      "01"
      "7f000001" +
      port_hex(backends_->echo.udp_port());
  for (std::size_t size : {1, 100, 1400}) {
    SCOPED_TRACE(size);
    vrax::Bytes datagram = hex(header);
    for (std::size_t i = 0; i < size; ++i) datagram.push_back(static_cast<std::uint8_t>(i * 7 + size));
    socket.send_to(asio::buffer(datagram), relay);
    vrax::Bytes answer(65536);
    const auto n = ::recv(socket.native_handle(), answer.data(), answer.size(), 0);
    ASSERT_GT(n, 0) << "no echo within 10 s\n" << client_->what_happened();
    answer.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(to_hex(answer), to_hex(datagram));
  }
}

TEST_F(ThroughTheTunnel, EndedUdpAssociationsLeaveNoConnectionBehind) {
  // Each association has a tunnel connection of its own; once it ends, that
  // connection must close too, or a day of UDP use piles them up.
  const auto server_port = backends_->server.port();
  const int before = settled_established_to(server_port);
  {
    asio::io_context io;
    std::vector<tcp::socket> associations;
    for (int i = 0; i < 3; ++i) {
      associations.push_back(connect_to(io, client_->proxy_port()));
      send_all(associations.back(), hex("050100"
                                        "05030001"
                                        "00000000"
                                        "0000"));
      ASSERT_EQ(to_hex(read_exactly(associations.back(), 12)).substr(0, 20),
                "0500"
                "05000001"
                "7f000001")
          << i;
    }
    EXPECT_EQ(established_to(server_port), before + 3);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (established_to(server_port) > before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(established_to(server_port), before) << client_->what_happened();
}

TEST_F(ThroughTheTunnel, StatusShowsTheUpstreamAndItsTraffic) {
  const std::string proxy = "127.0.0.1:" + std::to_string(client_->proxy_port());
  ASSERT_EQ(fetch_sha256("--socks5 " + proxy, big_file_url("127.0.0.1", web_port())), file_sha256());

  const auto text = client_->ctl("status --json");
  const auto status = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(status.is_object()) << text;
  EXPECT_EQ(status.value("default_action", ""), "proxy(loop)");
  ASSERT_EQ(status["upstreams"].size(), 1u) << text;
  const auto& upstream = status["upstreams"][0];
  EXPECT_EQ(upstream.value("id", ""), "loop");
  EXPECT_EQ(upstream.value("server", ""), "127.0.0.1:" + std::to_string(backends_->server.port()));
  EXPECT_EQ(upstream.value("tls_mode", ""), "reality");
  EXPECT_GE(upstream.value("warm_connections", 0), 1);
  const auto& counters = status["transport_counters"];
  EXPECT_GE(counters.value("data_bytes_received", std::uint64_t{0}), file_size) << text;
  EXPECT_GT(counters.value("data_bytes_sent", std::uint64_t{0}), 0u) << text;
  EXPECT_GE(counters.value("reality_handshakes_ok", std::uint64_t{0}), 1u) << text;

  // The readable table names the same upstream and shows the traffic.
  const auto table = client_->ctl("status");
  EXPECT_NE(table.find("\nloop "), std::string::npos) << table;
  EXPECT_NE(table.find("reality"), std::string::npos) << table;
  EXPECT_NE(table.find("data_bytes_received"), std::string::npos) << table;
}

TEST_F(ThroughTheTunnel, DirectRouteFetchesTheFileWithoutTheTunnel) {
  ClientProcess direct(
      backends_->dir, "direct",
      client_config(backends_->identity, backends_->server.port(), "default_action = { kind = \"direct\" }\n"));
  ASSERT_TRUE(direct.ready()) << direct.what_happened();
  const std::string proxy = "127.0.0.1:" + std::to_string(direct.proxy_port());
  EXPECT_EQ(fetch_sha256("--socks5 " + proxy, big_file_url("127.0.0.1", web_port())), file_sha256());
  const auto status = nlohmann::json::parse(direct.ctl("status --json"), nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status.value("default_action", ""), "direct");
}

TEST_F(ThroughTheTunnel, ControlSwitchesTheProxyPortOffAndOn) {
  // A client of its own: the switch must not touch the shared one.
  ClientProcess switched(backends_->dir, "switched",
                         client_config(backends_->identity, backends_->server.port(),
                                       "default_action = { kind = \"proxy\", upstream = \"loop\" }\n"));
  ASSERT_TRUE(switched.ready()) << switched.what_happened();
  const std::string proxy = "127.0.0.1:" + std::to_string(switched.proxy_port());

  EXPECT_EQ(switched.ctl("set-active false"), "ok\n");
  {
    asio::io_context io;
    auto s = connect_to(io, switched.proxy_port());
    send_all(s, hex("050100"));
    EXPECT_EQ(to_hex(read_to_end(s)), "") << "a switched-off port answers nothing";
  }
  const auto status = nlohmann::json::parse(switched.ctl("status --json"), nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status.value("active", true), false);

  EXPECT_EQ(switched.ctl("set-active true"), "ok\n");
  EXPECT_EQ(fetch_sha256("--socks5 " + proxy, big_file_url("127.0.0.1", web_port())), file_sha256());
}

// socks5_connect: the reply to a CONNECT for 127.0.0.1:`port`, and whether
// the connection then ended without data.
struct ConnectOutcome {
  std::string reply_hex;
  bool ended_empty = false;
};

ConnectOutcome socks5_connect(std::uint16_t proxy_port, std::uint16_t port) {
  asio::io_context io;
  auto s = connect_to(io, proxy_port);
  send_all(s, hex("050100"
                  "05010001"
                  "7f000001" +
                  port_hex(port)));
  ConnectOutcome outcome;
  outcome.reply_hex = to_hex(read_exactly(s, 12));
  outcome.ended_empty = read_to_end(s).empty();
  return outcome;
}

// The tunnel's server goes away while the client idles. Each test kills its
// own server, so nothing here is shared.
class UpstreamLoss : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(backends_.server.port(), 0) << backends_.server.process().stderr_text();
    client_ =
        std::make_unique<ClientProcess>(backends_.dir, "loss",
                                        client_config(backends_.identity, backends_.server.port(),
                                                      "default_action = { kind = \"proxy\", upstream = \"loop\" }\n"
                                                      "\n"
                                                      "[[routing.rules]]\n"
                                                      "match_domain_exact = [\"localhost\"]\n"
                                                      "action = { kind = \"direct\" }\n"));
    ASSERT_TRUE(client_->ready()) << client_->what_happened();
    proxy_ = "127.0.0.1:" + std::to_string(client_->proxy_port());
    ASSERT_EQ(fetch_sha256("--socks5 " + proxy_, tunnelled_url()), sha256());
    backends_.server.process().kill();
  }

  // await_failed_tunnel_open: the reply to a tunnelled CONNECT once the
  // client knows its connection is gone. Until it has read the dead
  // connection's end, an open still lands there, is answered with success
  // and ends at once.
  std::string await_failed_tunnel_open() {
    ConnectOutcome outcome;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      outcome = socks5_connect(client_->proxy_port(), backends_.web.port());
      if (outcome.reply_hex !=
          "0500"
          "050000017f0000010000")
        break;
      EXPECT_TRUE(outcome.ended_empty);
    } while (std::chrono::steady_clock::now() < until);
    return outcome.reply_hex;
  }

  std::string tunnelled_url() const { return big_file_url("127.0.0.1", backends_.web.port()); }
  const std::string& sha256() const { return backends_.web.big_sha256(); }

  Backends backends_;
  std::unique_ptr<ClientProcess> client_;
  std::string proxy_;
};

TEST_F(UpstreamLoss, TunnelOpensFailAndDirectRoutesKeepWorking) {
  EXPECT_EQ(await_failed_tunnel_open(),
            "0500"
            "05010001000000000000")
      << client_->what_happened();

  // HTTP CONNECT through the lost tunnel: no response, the connection closes.
  {
    asio::io_context io;
    auto s = connect_to(io, client_->proxy_port());
    send_all(s, "CONNECT 127.0.0.1:" + std::to_string(backends_.web.port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(to_hex(read_to_end(s)), "");
  }
  // Two opens, two failed establishments each: the breaker is open, and the
  // status says so.
  const auto status = nlohmann::json::parse(client_->ctl("status --json"), nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["upstreams"][0].value("last_error", ""), "circuit breaker open") << status.dump();

  ASSERT_TRUE(client_->process().running()) << client_->what_happened();
  EXPECT_EQ(fetch_sha256("--socks5-hostname " + proxy_, big_file_url("localhost", backends_.web.port())), sha256());
  EXPECT_NE(client_->process().stderr_text().find("client conn ended: open SOCKS TCP stream"), std::string::npos)
      << client_->what_happened();
}

TEST_F(UpstreamLoss, TunnelWorksAgainOnceTheServerIsBack) {
  ASSERT_EQ(await_failed_tunnel_open(),
            "0500"
            "05010001000000000000")
      << client_->what_happened();
  // The failures count against the upstream's health, but with no fallback
  // it is still tried: the next open reaches the new server.
  TunnelServer again(backends_.dir, backends_.identity, backends_.server.port());
  if (again.port() == 0) GTEST_SKIP() << "the server's port was taken meanwhile: " << again.process().stderr_text();
  EXPECT_EQ(fetch_sha256("--socks5 " + proxy_, tunnelled_url()), sha256()) << client_->what_happened();
}

}  // namespace
}  // namespace e2e
