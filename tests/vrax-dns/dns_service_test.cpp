// The resolver's UDP and TCP services on loopback, asked by dig and by raw
// sockets, with a real dnsmasq as the direct server.
#include "vrax-dns/resolver/dns_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <thread>

#include "tests/vrax-dns/dnsmasq.hpp"
#include "tests/vrax-routing/lib/rule_builder.hpp"
#include "vrax-core/socket_address.hpp"

namespace vrax::dns {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using routing::testing::rule;

// Names under direct.test are looked up at dnsmasq, names under blocked.test are answered
// NXDOMAIN, and other names fall to the default action and get a fake address. A test therefore
// picks the path by the suffix it asks for.
std::shared_ptr<const routing::RuleSet> rules() {
  config::RoutingConfig c;
  c.default_action = {"proxy", "up"};
  c.rules = {rule({"direct", {}}).suffix({"direct.test"}), rule({"block", {}}).suffix({"blocked.test"})};
  return std::make_shared<routing::RuleSet>(*routing::RuleSet::compile(c, {"up"}, {}, nullptr));
}

// Reads until fread returns 0 and drops the exit status. Only stdout is captured, so a caller that
// wants error text has to redirect it in the command, as dig() does.
std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A plain socket with a receive timeout, as a DNS client that gives up.
class RawSocket {
 public:
  RawSocket(int type, std::uint16_t port) : fd_(::socket(AF_INET, type, 0)) {
    // 400 ms is longer than the 300 ms TCP read deadline set in SetUp, so a close caused by that
    // deadline can arrive before this side gives up.
    timeval tv{0, 400'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // For UDP, connect only fixes the peer and sends nothing, so it succeeds with nobody
    // listening. It also makes the kernel drop datagrams from other senders. For TCP it waits for
    // the handshake.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawSocket() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Without MSG_NOSIGNAL, writing to a TCP connection the server has already closed could raise
  // SIGPIPE and end the whole test program.
  void send(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // receive: the bytes that came within the timeout; empty on timeout, on
  // an orderly close or a reset.
  Bytes receive() {
    Bytes b(4096);
    // A single recv yields one whole datagram over UDP, but over TCP it may yield just the first
    // part of the reply, length prefix included. The tests only look at whether anything came.
    const auto n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }
  // closed_by_peer: the next read reports end of stream (not a timeout).
  bool closed_by_peer() {
    char c;
    // The reply has to be read first: a byte still waiting makes recv return 1, and a timeout or
    // reset returns -1, both of which give false.
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

Bytes query(std::string_view name, std::uint16_t qtype = qtype_a) { return *build_upstream_query(name, qtype, 0x4242); }

// DNS over TCP puts a two-byte big-endian length before each message, so a 13-byte message is sent
// as 00 0d and then its bytes.
Bytes framed(const Bytes& m) {
  Bytes out;
  out.reserve(2 + m.size());
  append_be16(out, static_cast<std::uint16_t>(m.size()));
  append(out, m);
  return out;
}

class DnsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When this fails, gtest skips the test body but still calls TearDown, at which point no
    // thread has been started.
    ASSERT_TRUE(dnsmasq.running());
    DirectServerConfig servers{{dnsmasq.address()}, std::chrono::milliseconds(2000)};
    pool = std::make_shared<FakeIpPool>(65536);
    // With no route pinner, direct answers wait for no host routes. The two false settings keep
    // real addresses for direct names, and 30 is the TTL that the dig test looks for.
    auto resolver = std::make_shared<const Resolver>(rules(), pool, make_direct_resolver(servers, io.get_executor()),
                                                     nullptr, ResolverSettings{false, false, 30});
    const udp::endpoint udp_at(asio::ip::make_address_v4("127.0.0.1"), 0);
    // The kernel picks the UDP port, and the TCP acceptor then binds the same number, so one
    // `port` reaches both services. If that number is taken for TCP, the acceptor's constructor
    // throws and the setup fails.
    udp::socket u(io, udp_at);
    port = u.local_endpoint().port();
    tcp::acceptor t(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    DnsServiceLimits limits;
    limits.tcp_read_deadline = std::chrono::milliseconds(300);
    asio::co_spawn(io, serve_dns_udp(std::move(u), resolver, limits), asio::detached);
    asio::co_spawn(io, serve_dns_tcp(std::move(t), resolver, limits), asio::detached);
    // Started after both services are spawned: io.run() returns at once when the context has no
    // work, and nothing would then be served.
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // The services keep waiting for queries, so run() has to be stopped before the join can
    // finish. The join comes before the fixture's members are destroyed, because the thread uses
    // io and a std::thread destroyed while joinable terminates the program.
    io.stop();
    if (thread.joinable()) thread.join();
  }
  std::string dig(const std::string& args) {
    // With one try, dig does not repeat a lost query, so a silent server shows up as a failure
    // after 3 s. Its error text is merged into the output and so appears in the failure messages.
    return run_capture("dig @127.0.0.1 -p " + std::to_string(port) + " +time=3 +tries=1 " + args + " 2>&1");
  }
  std::string dig_short(const std::string& args) { return dig("+short " + args); }
  // answered_over_udp: a fresh query right after gets its answer.
  bool answered_over_udp() {
    // A new socket has its own port, so a late reply to an earlier message cannot be mistaken for
    // this answer.
    RawSocket s(SOCK_DGRAM, port);
    s.send(query("still.example.com"));
    return !s.receive().empty();
  }

  // alias reaches one.direct.test through two CNAMEs, many has two A records, and v6only has just
  // an AAAA record, so asking for its A record finds no address.
  dns_test::Dnsmasq dnsmasq{{"one.direct.test,192.0.2.1", "many.direct.test,192.0.2.2", "many.direct.test,192.0.2.3",
                             "v6only.direct.test,2001:db8::1"},
                            {"--cname=alias.direct.test,hop.direct.test", "--cname=hop.direct.test,one.direct.test"}};
  asio::io_context io;
  std::shared_ptr<FakeIpPool> pool;
  std::uint16_t port = 0;
  std::thread thread;
};

// The second query differs in transport and letter case yet must get the same address, which shows
// that both services share one pool and that names are compared without case. A blocked name gets
// NXDOMAIN, while AAAA for a tunnelled name gets NOERROR with no answers.
TEST_F(DnsServiceTest, DigGetsFakeAddressesOverUdpAndTcp) {
  const auto over_udp = dig_short("video.example.com A");
  const auto over_tcp = dig_short("+tcp VIDEO.example.com A");
  EXPECT_EQ(over_udp, "198.18.0.2\n");
  EXPECT_EQ(over_tcp, over_udp);
  EXPECT_EQ(pool->name_for_fake_ip(*parse_ipv4("198.18.0.2")), "video.example.com");
  EXPECT_NE(dig("x.blocked.test A").find("status: NXDOMAIN"), std::string::npos);
  const auto aaaa = dig("video.example.com AAAA");
  EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos) << aaaa;
  EXPECT_NE(aaaa.find("ANSWER: 0"), std::string::npos) << aaaa;
  const auto two = dig("+tcp video.example.com A");
  EXPECT_NE(two.find("30\tIN\tA\t198.18.0.2"), std::string::npos) << two;
}

TEST_F(DnsServiceTest, DirectNamesGetDnsmasqsAnswers) {
  struct Case {
    const char* name;
    const char* expected;  // dig +short output
  };
  const Case cases[] = {
      {"one.direct.test", "192.0.2.1\n"},   {"many.direct.test", "192.0.2.2\n192.0.2.3\n"},
      {"alias.direct.test", "192.0.2.1\n"},  // CNAME chain: only the A record is kept
      {"v6only.direct.test", ""},           {"missing.direct.test", ""},
  };
  // dnsmasq rotates the order of several records between answers.
  auto sorted_lines = [](std::string text) {
    std::vector<std::string> lines;
    // Each pass cuts off one line with its newline, so "b\na\n" becomes {"a", "b"} after sorting,
    // and an empty text gives no lines.
    for (std::size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) {
      lines.push_back(text.substr(0, at));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted_lines(dig_short(std::string(c.name) + " A")), sorted_lines(c.expected)) << c.name;
    EXPECT_EQ(sorted_lines(dig_short(std::string("+tcp ") + c.name + " A")), sorted_lines(c.expected)) << c.name;
  }
  const auto missing = dig("missing.direct.test A");
  // dnsmasq itself says NXDOMAIN for this name. The resolver passes that on as NOERROR without
  // answers.
  EXPECT_NE(missing.find("status: NOERROR"), std::string::npos) << missing;
  // Direct names, found or not, must not use up a fake address.
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(DnsServiceTest, MalformedDatagramsGetNoResponseAndServingGoesOn) {
  const auto valid = query("video.example.com");
  // The 12-byte header is kept and the question becomes a compression pointer to offset 12, which
  // is where the pointer itself stands. A parser that followed it would never finish.
  Bytes compressed(valid.begin(), valid.begin() + 12);
  for (std::uint8_t b : {0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01}) compressed.push_back(b);
  // Each label has the largest legal length, 63, but five of them take 5 * 64 = 320 bytes, above
  // the 255 that a whole name may have.
  Bytes long_name(valid.begin(), valid.begin() + 12);
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.resize(long_name.size() + 63, 'a');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  Bytes oversized = valid;
  oversized.resize(2000, 0);  // a whole query in front; the datagram is still too large
  Bytes at_limit = valid;
  at_limit.resize(1500, 0);
  const Bytes ignored[] = {Bytes(valid.begin(), valid.begin() + 5),
                           Bytes(valid.begin(), valid.end() - 1),
                           compressed,
                           long_name,
                           oversized,
                           Bytes(1501, 0)};

  ::testing::internal::CaptureStderr();
  // Each bad datagram is followed by a good query from another socket, so a receive loop that
  // ended on bad input is noticed at the message that ended it.
  for (const auto& m : ignored) {
    RawSocket s(SOCK_DGRAM, port);
    s.send(m);
    EXPECT_TRUE(s.receive().empty()) << m.size();
    EXPECT_TRUE(answered_over_udp()) << m.size();
  }
  RawSocket s(SOCK_DGRAM, port);
  s.send(at_limit);  // exactly the largest datagram served: answered (trailing bytes are ignored)
  EXPECT_FALSE(s.receive().empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // dropped, not a receive failure
}

TEST_F(DnsServiceTest, BadTcpLengthsCloseTheConnectionWithoutAResponse) {
  const auto valid = query("video.example.com");
  struct Case {
    const char* what;
    Bytes sent;
  };
  // The cases end in different ways: 0 and 8193 are bad lengths, {0, 40} promises 40 bytes that
  // never come, {0} stops inside the prefix, and the last is a well-framed message of a header and
  // one byte.
  const Case cases[] = {
      {"length 0", {0, 0}},
      {"length 8193",
       [&] {
         // 0x2001 is 8193. All the promised bytes follow, so the length itself is the reason to
         // refuse, not a missing body.
         Bytes b{0x20, 0x01};
         b.resize(2 + 8193, 0);
         return b;
       }()},
      {"length then nothing", {0, 40}},
      {"half a length", {0}},
      {"unparsable query", framed(Bytes(valid.begin(), valid.begin() + 13))},
  };
  for (const auto& c : cases) {
    RawSocket s(SOCK_STREAM, port);
    ASSERT_TRUE(s.connected());
    s.send(c.sent);
    EXPECT_TRUE(s.receive().empty()) << c.what;  // closed within the read deadline
    // A second connection with a good query shows that the acceptor outlives the bad one.
    RawSocket next(SOCK_STREAM, port);
    next.send(framed(valid));
    EXPECT_FALSE(next.receive().empty()) << c.what;
  }
  // One query per connection: the connection closes after its answer.
  RawSocket s(SOCK_STREAM, port);
  s.send(framed(valid));
  EXPECT_FALSE(s.receive().empty());
  EXPECT_TRUE(s.closed_by_peer());
}

TEST_F(DnsServiceTest, FloodOfQueriesLeavesTheResolverAnswering) {
  RawSocket flood(SOCK_DGRAM, port);
  for (int i = 0; i < 20000; ++i) {
    // Only 500 distinct names occur, and every third message is cut to 7 bytes, shorter than a DNS
    // header, so malformed and good queries arrive mixed.
    auto q = query("flood" + std::to_string(i % 500) + ".example.com");
    if (i % 3 == 0) q.resize(7);
    flood.send(q);
  }
  // The next query may wait behind what the socket still holds of the flood.
  bool answered = false;
  // Each failed try waits 400 ms, so the backlog gets about 4 s to drain.
  for (int i = 0; i < 10 && !answered; ++i) answered = answered_over_udp();
  EXPECT_TRUE(answered);
  // 500 flood names plus still.example.com. It is an upper bound because the kernel may drop
  // datagrams when the socket's buffer is full.
  EXPECT_LE(pool->size(), 501u);
}

}  // namespace
}  // namespace vrax::dns
