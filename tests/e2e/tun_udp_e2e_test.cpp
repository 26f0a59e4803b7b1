// UDP of applications in "pc" that know nothing of the proxy, captured by the
// client's TUN device: dig and a plain UDP socket reach a dnsmasq and echo
// servers in "net" through a UDP association on the tunnel or, by a direct
// rule, straight through the lab's router. The echo servers tell the two
// apart by the source they see: vrax-server's address when tunnelled, pc's
// own when direct. Host routes are read back with `ip route`.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/e2e/netns_lab.hpp"
#include "tests/e2e/tun_lab_client.hpp"
#include "tests/e2e/udp_echo.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string echo_ip = lab_web_ip;
// An ordinary port, and one of the public game ports that a direct rule may
// send straight out (ordinary applications get no direct UDP).
constexpr std::uint16_t tunnel_port = 9999;
constexpr std::uint16_t game_port = 7777;
constexpr const char* pc_address = "192.0.2.2";

const std::string direct_rule =
    "[[routing.rules]]\nmatch_cidr = [\"198.51.100.0/24\"]\naction = { kind = \"direct\" }\n";
// The echo host's route through the physical gateway, as `ip route` shows it.
const std::string echo_host_route = echo_ip + " via " + lab_gateway;

// wait_until polls `done` every 100 ms until it holds or `within` passes.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

class TunUdp : public TunLab {
 protected:
  void SetUp() override {
    TunLab::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tunnel_echo_ = std::make_unique<UdpEchoServer>(lab().net(), echo_ip, tunnel_port);
    game_echo_ = std::make_unique<UdpEchoServer>(lab().net(), echo_ip, game_port);
    ASSERT_TRUE(tunnel_echo_->listening() && game_echo_->listening());
  }

  std::unique_ptr<ChildProcess> start(const std::string& tun_extra = "", const std::string& rules = "",
                                      const std::string& dns_extra = "") {
    auto client = start_client(tun_config("vraxtun0", tun_extra, rules, dns_extra));
    const bool up = client->wait_for_stdout("vrax-tun: Velmora adapter `vraxtun0` active", 15s) &&
                    client->wait_for_stdout("vrax-client warm pool: ", 15s);
    EXPECT_TRUE(up) << what_happened(*client);
    return client;
  }

  // dnsmasq in `ns` on address:53, serving the .test zone with `records`
  // ("name,address") and writing every query to its standard error.
  std::unique_ptr<ChildProcess> start_dnsmasq(const std::string& ns, const std::string& address,
                                              const std::string& records) {
    auto dnsmasq = std::make_unique<ChildProcess>(lab().argv_in(
        ns, {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=53", "--listen-address=" + address,
             "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=", "--user=root", "--local=/test/",
             "--host-record=" + records, "--log-queries", "--log-facility=-"}));
    EXPECT_TRUE(dnsmasq->wait_for_stderr("started", 10s)) << dnsmasq->stderr_text();
    return dnsmasq;
  }

  std::string routes_to(const std::string& address) { return lab().shell(lab().pc(), "ip -4 route show " + address); }
  bool has_echo_host_route() { return routes_to(echo_ip).find(echo_host_route) != std::string::npos; }

  // tear_down_tun deletes the device under the running client, which ends its
  // packet path; the client then removes every route it put in.
  void tear_down_tun(ChildProcess& client) {
    ASSERT_TRUE(lab().ok_shell(lab().pc(), "ip link del vraxtun0"));
    ASSERT_TRUE(client.wait_for_stderr("tun: ingress loop terminated", 10s)) << what_happened(client);
  }
  bool half_default_routes_up() {
    return lab().shell(lab().pc(), "ip -4 route show").find("0.0.0.0/1 dev vraxtun0") != std::string::npos;
  }

  std::unique_ptr<UdpEchoServer> tunnel_echo_;
  std::unique_ptr<UdpEchoServer> game_echo_;
};

TEST_F(TunUdp, DigAsksAnOutsideServerThroughTheTunnel) {
  auto dnsmasq = start_dnsmasq(lab().net(), echo_ip, "echo.vrax.test,198.51.100.77");
  auto client = start();
  const auto answer = lab().shell(lab().pc(), "dig @" + echo_ip + " +time=3 +tries=3 +short echo.vrax.test");
  EXPECT_EQ(answer, "198.51.100.77\n") << what_happened(*client) << dnsmasq->stderr_text();
  // dnsmasq heard vrax-server's relay, not pc.
  const auto log = dnsmasq->stderr_text();
  EXPECT_NE(log.find("query[A] echo.vrax.test from "), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string("from ") + pc_address), std::string::npos) << log;
}

TEST_F(TunUdp, AnEchoThroughTheTunnelComesFromTheServersSide) {
  auto client = start();
  UdpApp app(lab().pc());
  ASSERT_TRUE(app.ok());
  for (const auto& payload : {std::string("one"), std::string(1200, 'x'), std::string("three")})
    EXPECT_TRUE(app.echo(echo_ip, tunnel_port, payload)) << what_happened(*client);
  EXPECT_EQ(tunnel_echo_->source_addresses(), std::set<std::string>{echo_ip}) << what_happened(*client);
  // Tunnelled UDP needs no host route.
  EXPECT_FALSE(has_echo_host_route()) << routes_to(echo_ip);
}

// A flow ends with its association's stream; the next datagram on the same
// key starts a new flow over a new association.
TEST_F(TunUdp, AFlowWhoseAssociationWentGivesWayToANewFlowOnTheSameKey) {
  auto client = start();
  UdpApp app(lab().pc());
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.echo(echo_ip, tunnel_port, "before")) << what_happened(*client);
  restart_server();
  EXPECT_TRUE(app.echo(echo_ip, tunnel_port, "after", 10, 1s)) << what_happened(*client);
}

// A burst on one key while its association comes up: the queue keeps the
// oldest datagrams, which fix the flow's mapping, and drops the newest.
TEST_F(TunUdp, ABurstOnANewFlowKeepsItsFirstDatagrams) {
  auto client = start();
  UdpApp app(lab().pc());
  ASSERT_TRUE(app.ok());
  constexpr int burst = 2000;
  for (int i = 0; i < burst; ++i) app.send(echo_ip, tunnel_port, "seq " + std::to_string(i));
  ASSERT_TRUE(wait_until([&] { return tunnel_echo_->received() >= 32; }, 10s)) << what_happened(*client);
  std::this_thread::sleep_for(1s);
  const auto payloads = tunnel_echo_->payloads();
  const std::set<std::string> seen(payloads.begin(), payloads.end());
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(seen.contains("seq " + std::to_string(i))) << i;
  // However many were dropped: one line per 10 seconds.
  EXPECT_LE(count_lines_with(client->stderr_text(), "tun-udp: UDP flow queue saturated for src_addr="), 1)
      << what_happened(*client);
}

// A direct rule and split_direct: TCP to the host leaves through the router
// while the half-default routes are up; UDP to an ordinary port is dropped,
// in one line however many flows ask; UDP to a public game port leaves
// through the router, and no host route makes the ordinary port's packets
// skip the adapter afterwards.
TEST_F(TunUdp, ADirectGamePortLeavesThroughTheGatewayAndAnOrdinaryPortIsDropped) {
  auto client = start("split_direct = true\n", direct_rule);
  EXPECT_TRUE(half_default_routes_up());
  EXPECT_EQ(lab().shell(lab().pc(), "curl -sS --max-time 20 http://" + echo_ip + "/peer"), pc_address)
      << what_happened(*client);
  EXPECT_FALSE(has_echo_host_route()) << routes_to(echo_ip);

  for (int i = 0; i < 5; ++i) {
    UdpApp other(lab().pc());
    other.send(echo_ip, tunnel_port, "not direct");
  }
  ASSERT_TRUE(client->wait_for_stderr("dropped because direct UDP egress is not implemented", 5s))
      << what_happened(*client);
  std::this_thread::sleep_for(1s);
  const auto err = client->stderr_text();
  EXPECT_EQ(count_lines_with(err, "tun-udp: direct UDP requested for target "), 1) << err;
  EXPECT_EQ(count_lines_with(err, "tun-udp: direct UDP requested for target " + echo_ip), 1) << err;
  EXPECT_EQ(tunnel_echo_->received(), 0u);

  UdpApp app(lab().pc());
  ASSERT_TRUE(app.ok());
  EXPECT_TRUE(app.echo(echo_ip, game_port, "direct")) << what_happened(*client);
  EXPECT_EQ(game_echo_->source_addresses(), std::set<std::string>{pc_address}) << what_happened(*client);
  EXPECT_TRUE(client->wait_for_stderr("tun-udp: direct UDP egress active: client_local_port=", 5s))
      << what_happened(*client);
  // The relay's socket is bound to the physical interface: no host route
  // takes the other programs' packets to this host past the adapter.
  EXPECT_FALSE(has_echo_host_route()) << routes_to(echo_ip);
  for (int i = 0; i < 5; ++i) {
    UdpApp other(lab().pc());
    other.send(echo_ip, tunnel_port, "still not direct");
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(tunnel_echo_->received(), 0u) << what_happened(*client);

  tear_down_tun(*client);
  EXPECT_FALSE(half_default_routes_up()) << what_happened(*client);
}

// The direct relay ends after 60 idle seconds; the next datagram on the same
// key starts a new flow.
TEST_F(TunUdp, AnIdleDirectFlowEndsAndTheSameKeyStartsANewFlow) {
  auto client = start("split_direct = true\n", direct_rule);
  UdpApp app(lab().pc());
  ASSERT_TRUE(app.ok());
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.echo(echo_ip, game_port, "first", 1)) << what_happened(*client);
  std::this_thread::sleep_until(first + 65s);
  EXPECT_TRUE(app.echo(echo_ip, game_port, "second", 1)) << what_happened(*client);
  // The client's standard error is read as it comes: wait for the line.
  const std::string active = "tun-udp: direct UDP egress active: client_local_port=" + std::to_string(app.port());
  EXPECT_TRUE(wait_until([&] { return count_lines_with(client->stderr_text(), active) == 2; }, 5s))
      << what_happened(*client);
  EXPECT_FALSE(has_echo_host_route()) << routes_to(echo_ip);
}

// The resolver's real answers for direct names get their /32 routes through
// the gateway before the answer goes out, and lose them when TUN mode ends.
TEST_F(TunUdp, RealAnswersOfDirectNamesArePinnedThroughTheGateway) {
  auto dnsmasq = start_dnsmasq(lab().router(), lab_gateway, "direct.vrax.test," + echo_ip);
  auto client = start("",
                      "[[routing.rules]]\nmatch_domain_suffix = [\"direct.vrax.test\"]\naction = { kind = "
                      "\"direct\" }\n",
                      "upstream_direct = \"" + std::string(lab_gateway) + ":53\"\nsplit_direct_real_dns = true\n");
  EXPECT_NE(client->stderr_text().find(std::string("vrax-dns: split-direct real DNS will pin host routes via ") +
                                       lab_gateway),
            std::string::npos)
      << what_happened(*client);
  EXPECT_EQ(lab().shell(lab().pc(), "dig @127.0.0.1 +time=5 +tries=1 +short direct.vrax.test"), echo_ip + "\n")
      << what_happened(*client) << dnsmasq->stderr_text();
  EXPECT_TRUE(has_echo_host_route()) << what_happened(*client);
  // The name's connections leave beside the adapter.
  EXPECT_EQ(lab().shell(lab().pc(), "curl -sS --max-time 20 http://direct.vrax.test/peer"), pc_address)
      << what_happened(*client);

  tear_down_tun(*client);
  EXPECT_TRUE(wait_until([&] { return !has_echo_host_route(); }, 5s)) << what_happened(*client);
}

// A server that never readies the association.
class TunUdpSilentServer : public TunUdp {
 protected:
  std::string server_extra() const override { return "[faults]\nsilent_udp_associate = true\n"; }
};

// The flow waits for UdpAssocReady with its queue filling up: the burst
// saturates it (one line), the flow gives up after 10 seconds, and the same
// key then starts a new flow, which waits again.
TEST_F(TunUdpSilentServer, ABurstSaturatesTheWaitingFlowWhichTimesOutAndTheKeyStartsAgain) {
  auto client = start();
  UdpApp app(lab().pc());
  ASSERT_TRUE(app.ok());
  for (int i = 0; i < 1000; ++i) app.send(echo_ip, tunnel_port, "burst " + std::to_string(i));
  const std::string timed_out = "tun-udp: timed out waiting for UdpAssocReady after 10s (target=" + echo_ip + ":" +
                                std::to_string(tunnel_port) + ")";
  ASSERT_TRUE(client->wait_for_stderr(timed_out, 15s)) << what_happened(*client);
  EXPECT_EQ(count_lines_with(client->stderr_text(), "tun-udp: UDP flow queue saturated for src_addr="), 1)
      << what_happened(*client);

  app.send(echo_ip, tunnel_port, "again");
  EXPECT_TRUE(wait_until([&] { return count_lines_with(client->stderr_text(), timed_out) == 2; }, 15s))
      << what_happened(*client);
  EXPECT_EQ(tunnel_echo_->received(), 0u);
}

}  // namespace
}  // namespace e2e
