// Attribution against this machine's own socket tables: sockets opened by the
// test process, and one handed to a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <optional>
#include <string>

#include "tests/vrax-routing/attribution/print_identity.hpp"
#include "vrax-routing/attribution/process_attribution.hpp"

// POSIX leaves it to the program to declare this variable. It is passed on to the spawned child as
// its environment.
extern char** environ;

namespace {

using namespace vrax;
using namespace vrax::routing;
using asio::ip::tcp;
using asio::ip::udp;

// The name of this test program's executable.
constexpr const char* own_name = "attribution_test";

// Converts by way of the address text, so one template serves TCP and UDP endpoints, IPv4 and IPv6
// alike.
template <typename Endpoint>
SocketAddress to_socket_address(const Endpoint& endpoint) {
  return SocketAddress{parse_ip_address(endpoint.address().to_string()).value(), endpoint.port()};
}

ProcessIdentity self() { return ProcessIdentity{own_name, static_cast<std::uint32_t>(getpid())}; }

class SystemAttribution : public ::testing::Test {
 protected:
  // Never run: the tests use only blocking socket calls, and the context is there because the
  // sockets need one.
  asio::io_context io;
  std::shared_ptr<ProcessAttribution> attribution = make_system_process_attribution();
};

// Covers a listening, a connected and a datagram socket. Port 0 lets the system pick free ports,
// so the tests do not depend on a fixed one. The accepted socket has the listener's local address
// and port, but it belongs to this process too, so the expected owner is the same.
TEST_F(SystemAttribution, FindsTheTestProcessSockets) {
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  udp::socket datagrams(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  EXPECT_EQ(attribution->attribute(to_socket_address(listener.local_endpoint())), self());
  EXPECT_EQ(attribution->attribute(to_socket_address(client.local_endpoint())), self());
  EXPECT_EQ(attribution->attribute(to_socket_address(datagrams.local_endpoint())), self());
}

TEST_F(SystemAttribution, AddressNobodyHoldsHasNoOwner) {
  udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read before the close, since a closed socket has no local endpoint to ask for. Binding first
  // yields a port that was free a moment ago.
  const auto local = to_socket_address(probe.local_endpoint());
  probe.close();
  EXPECT_EQ(attribution->attribute(local), std::nullopt);
}

TEST_F(SystemAttribution, WildcardBoundSocketMatchesOnlyTheWildcard) {
  udp::socket any(io, udp::endpoint(udp::v4(), 0));
  const auto port = any.local_endpoint().port();
  EXPECT_EQ(attribution->attribute(SocketAddress{*parse_ip_address("127.0.0.1"), port}), std::nullopt);
  EXPECT_EQ(attribution->attribute(SocketAddress{*parse_ip_address("0.0.0.0"), port}), self());
}

// A closed TCP connection lingers in TIME_WAIT, held by no process; a UDP
// socket bound to the same address and port is its owner's.
TEST_F(SystemAttribution, LingeringTcpSocketDoesNotHideTheUdpOwner) {
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  const auto local = client.local_endpoint();
  // The client has to close first, because the side that closes first is the one left in
  // TIME_WAIT, and `local` is the client's address. Closing the accepted end then completes the
  // shutdown.
  client.close();
  accepted.close();
  udp::socket datagrams(io, udp::endpoint(local.address(), local.port()));
  EXPECT_EQ(attribution->attribute(to_socket_address(local)), self());
}

TEST_F(SystemAttribution, FindsIpv6AndDualStackSockets) {
  asio::error_code ec;
  udp::socket six(io);
  six.open(udp::v6(), ec);
  // Binding is tried only if the open worked, so `ec` keeps the first error and either failure
  // skips the test.
  if (!ec) six.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  EXPECT_EQ(attribution->attribute(to_socket_address(six.local_endpoint())), self());

  // An IPv6 socket that talks IPv4 is listed as ::ffff:127.0.0.1, and is
  // found by its IPv4 address.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket dual(io, tcp::v6());
  // Must be set before connecting, as a socket limited to IPv6 cannot reach an IPv4-mapped
  // address.
  dual.set_option(asio::ip::v6_only(false));
  dual.connect(tcp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), listener.local_endpoint().port()));
  // Makes sure the socket really has a mapped address; otherwise the lookup below would not test
  // the mapping.
  ASSERT_TRUE(dual.local_endpoint().address().to_v6().is_v4_mapped());
  EXPECT_EQ(attribution->attribute(SocketAddress{*parse_ip_address("127.0.0.1"), dual.local_endpoint().port()}),
            self());
}

// SleepingChild runs `sleep` holding a copy of `fd`; killed and reaped at the end.
class SleepingChild {
 public:
  // The descriptor is copied to number 100 in the child, or to 101 if it is 100 already: 7 becomes
  // 100, 100 becomes 101. If the spawn fails, `pid()` returns -1.
  explicit SleepingChild(int fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto another number clears close-on-exec, so the copy survives exec.
    posix_spawn_file_actions_adddup2(&actions, fd, fd == 100 ? 101 : 100);
    // Writable arrays, because the argument list takes `char*` and string literals are const.
    char arg0[] = "sleep";
    char arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    // The call reports failure through its return value and may leave the pid unspecified, so it
    // is set back to -1.
    if (posix_spawnp(&pid_, "sleep", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~SleepingChild() {
    // Without this check a failed spawn would call `kill` with -1, which signals every process the
    // user is allowed to signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Collects the exit status, so no zombie stays behind.
    waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and wait for the same pid a second time.
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(SystemAttribution, FindsASocketHeldByAnotherProcess) {
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto local = to_socket_address(listener.local_endpoint());
  SleepingChild child(listener.native_handle());
  ASSERT_GT(child.pid(), 0);
  // The child has to be running by now: once this process drops its descriptor, the child's copy
  // alone keeps the listening socket open, and the child is the only possible owner.
  listener.close();
  EXPECT_EQ(attribution->attribute(local), (ProcessIdentity{"sleep", static_cast<std::uint32_t>(child.pid())}));
}

}  // namespace
