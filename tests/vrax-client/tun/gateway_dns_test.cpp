#include "bin/vrax-client/tun/gateway_dns.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

#include "support/run_coroutine.hpp"
#include "tests/vrax-client/tun/fake_route_commands.hpp"
#include "vrax-dns/wire/dns_message.hpp"

namespace {

using namespace vrax;
using asio::ip::udp;

// Resolver: a DNS server on loopback that answers every A question with
// `addresses` (none: an answer without A records).
class Resolver {
 public:
  explicit Resolver(std::vector<Ipv4> addresses)
      : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)), addresses_(std::move(addresses)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Resolver() {
    // Closing alone does not wake a receive blocked in another thread.
    asio::error_code ignored;
    socket_.shutdown(udp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }
  int questions() const { return questions_; }

 private:
  void serve() {
    std::array<std::uint8_t, 1500> buffer{};
    for (;;) {
      udp::endpoint from;
      asio::error_code ec;
      const auto n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) return;
      const ByteSpan query(buffer.data(), n);
      auto question = dns::parse_question(query);
      if (!question) continue;
      ++questions_;
      const auto response = dns::build_answer_response(query, *question, addresses_, 60);
      socket_.send_to(asio::buffer(response), from, 0, ec);
    }
  }

  asio::io_context io_;
  udp::socket socket_;
  std::vector<Ipv4> addresses_;
  std::atomic<int> questions_{0};
  std::thread thread_;
};

const Ipv4 answer{{198, 51, 100, 7}};

struct Lab {
  asio::io_context io;
  asio::thread_pool blocking{1};
  std::shared_ptr<vrax_test::FakeCommands> commands = std::make_shared<vrax_test::FakeCommands>();
  std::shared_ptr<client::tun::HostRouteLeaseTable> routes = client::tun::HostRouteLeaseTable::create(
      Ipv4{{192, 0, 2, 1}}, commands, io.get_executor(), blocking.get_executor(), std::chrono::seconds(0));

  std::expected<std::vector<IpAddress>, std::string> lookup(std::vector<std::string> resolvers,
                                                            std::string name = "web.test") {
    client::tun::GatewayDnsLookup names(std::move(resolvers), "lo", routes);
    return support::run(io, names.lookup(std::move(name)));
  }
  ~Lab() { blocking.join(); }
};

// A resolver without an A record is followed by the next; the queries run
// under the host route of their resolver (both are on 127.0.0.1 here, so the
// second finds it still there), which is gone after them.
TEST(GatewayDnsLookup, AsksTheNextResolverWhenOneHasNoAddress) {
  Resolver empty({});
  Resolver good({answer});
  Lab lab;
  auto result = lab.lookup({empty.address(), good.address()});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::vector<IpAddress>{IpAddress{answer}});
  EXPECT_EQ(empty.questions(), 1);
  // The removals run after the leases end: let them finish.
  for (int i = 0; i < 200 && lab.commands->calls().size() < 2; ++i) {
    lab.io.restart();
    lab.io.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(lab.commands->calls(),
            (std::vector<std::string>{"replace 127.0.0.1/32 via 192.0.2.1", "delete 127.0.0.1/32 via 192.0.2.1"}));
}

TEST(GatewayDnsLookup, TheLastResolversErrorIsTheResult) {
  Resolver empty({});
  struct Case {
    const char* title;
    std::vector<std::string> resolvers;
    bool fail_routes;
    std::string error;
  };
  const Case cases[] = {
      {"no resolver", {}, false, "no DNS answer"},
      {"only empty answers", {empty.address(), empty.address()}, false, "empty DNS answer"},
      {"an IPv6 resolver last", {empty.address(), "[::1]:53"}, false, "direct DNS server must be IPv4"},
      {"the route cannot be installed",
       {empty.address()},
       true,
       "DNS host route install failed: command failed (exit 2): ip route replace 127.0.0.1/32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Lab lab;
    lab.commands->fail_installs(c.fail_routes);
    auto result = lab.lookup(c.resolvers);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

}  // namespace
