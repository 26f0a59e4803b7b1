/*
 * Runs the real TUN device against the kernel, inside the namespace the fixture provides. The
 * tests open interfaces with open_tun_device and compare the result with what ip and sysfs report,
 * check which step a failure names, pass UDP packets in both directions through an ordinary
 * socket, and shut a device down under a blocked reader. A device has to stay in scope while its
 * interface is inspected, since a TUN interface that is not persistent disappears with its
 * descriptor.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <thread>

#include "platform/tun_device.hpp"
#include "tests/vrax-tun/tun_namespace_test.hpp"
#include "vrax-tun/packet/ipv4_packet.hpp"
#include "vrax-tun/packet/udp_datagram.hpp"

namespace tun_test {
namespace {

using vrax::platform::open_tun_device;
using vrax::platform::TunIoError;
using vrax::platform::TunOpenStep;

using TunDeviceInNamespace = TunNamespaceTest;

TEST_F(TunDeviceInNamespace, CreatesTheNamedInterfaceAndReusesAnExistingOne) {
  auto device = open_tun_device("vraxt0");
  ASSERT_TRUE(device.has_value()) << to_string(device.error());
  EXPECT_EQ((*device)->name(), "vraxt0");
  EXPECT_NE(ns_.shell("ip -d link show vraxt0").find("tun type tun"), std::string::npos);

  // Left behind by an earlier run (or made by the administrator): attached, not made again.
  ASSERT_TRUE(ns_.ok_shell("ip tuntap add dev vraxp0 mode tun"));
  // The kernel gives a new interface a new index, so an equal index afterwards proves that the
  // existing one was attached.
  const auto index_before = ns_.shell("cat /sys/class/net/vraxp0/ifindex");
  auto reused = open_tun_device("vraxp0");
  ASSERT_TRUE(reused.has_value()) << to_string(reused.error());
  EXPECT_EQ(ns_.shell("cat /sys/class/net/vraxp0/ifindex"), index_before);
}

TEST_F(TunDeviceInNamespace, GivesTheInterfaceTheConfiguredMtu) {
  auto device = open_tun_device("vraxt0", 1420);
  ASSERT_TRUE(device.has_value()) << to_string(device.error());
  EXPECT_EQ(ns_.shell("cat /sys/class/net/vraxt0/mtu"), "1420\n");
  // An interface left by an earlier run keeps whatever MTU it had until now.
  ASSERT_TRUE(ns_.ok_shell("ip tuntap add dev vraxp0 mode tun"));
  auto reused = open_tun_device("vraxp0", 9000);
  ASSERT_TRUE(reused.has_value()) << to_string(reused.error());
  EXPECT_EQ(ns_.shell("cat /sys/class/net/vraxp0/mtu"), "9000\n");

  // 10 is below the smallest MTU the kernel accepts, 68. The open fails as a whole instead of
  // returning a device with some other MTU.
  auto too_small = open_tun_device("vraxt1", 10);
  ASSERT_FALSE(too_small.has_value());
  EXPECT_EQ(too_small.error().step, TunOpenStep::SetMtu);
  EXPECT_EQ(to_string(too_small.error()), "SIOCSIFMTU failed: Invalid argument (os error 22)");
}

TEST_F(TunDeviceInNamespace, FailureLinesNameTheStep) {
  // The loopback interface exists but is not a TUN device, so the name passes the check and the
  // kernel refuses the attach.
  auto not_tun = open_tun_device("lo");
  ASSERT_FALSE(not_tun.has_value());
  EXPECT_EQ(not_tun.error().step, TunOpenStep::SetInterface);
  EXPECT_EQ(tun_open_failure_line("lo", not_tun.error()),
            "tun: failed to open WinTun adapter `lo`: wintun: TUNSETIFF failed: Invalid argument (os error 22)");

  // Interface names hold at most 15 characters, and the second one has 16. These fail as
  // InvalidName, before the kernel is asked to set up an interface.
  for (const auto* name : {"", "sixteen-chars-xx", "a/b", "a b"}) {
    auto bad = open_tun_device(name);
    ASSERT_FALSE(bad.has_value()) << name;
    EXPECT_EQ(bad.error().step, TunOpenStep::InvalidName) << name;
  }
  // Without an error code the line ends after the step, with no system message.
  EXPECT_EQ(vrax::platform::tun_open_failure_line("a/b", {TunOpenStep::InvalidName, {}}),
            "tun: failed to open WinTun adapter `a/b`: wintun: invalid interface name");
  // Built by hand, since the fixture skips machines where /dev/net/tun is missing.
  EXPECT_EQ(to_string(vrax::platform::TunOpenError{TunOpenStep::OpenControl, {2, std::system_category()}}),
            "opening /dev/net/tun failed: No such file or directory (os error 2)");
}

// Returns -1 if the bind fails, for instance when no interface has the address yet; otherwise the
// caller closes the descriptor.
int udp_socket_bound_to(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(TunDeviceInNamespace, PacketsPassBothWays) {
  auto device = open_tun_device("vraxt0");
  ASSERT_TRUE(device.has_value()) << to_string(device.error());
  ASSERT_TRUE(ns_.ok_shell("ip addr add 10.7.0.2/24 dev vraxt0 && ip link set vraxt0 up"));
  const int fd = udp_socket_bound_to("10.7.0.2", 4000);
  ASSERT_GE(fd, 0);

  // Out of the system into the device: the kernel routes 10.7.0.0/24 to it.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(5000);
  ::inet_pton(AF_INET, "10.7.0.9", &peer.sin_addr);
  ASSERT_EQ(::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 4);
  // Large enough for any IPv4 packet, so none is cut short.
  std::array<std::byte, 65535> buffer{};
  vrax::Bytes seen;
  // Router solicitations and the like may come first; look for ours.
  for (int i = 0; i < 20 && seen.empty(); ++i) {
    auto n = (*device)->read_packet(buffer);
    ASSERT_TRUE(n.has_value());
    const vrax::ByteSpan packet(reinterpret_cast<const std::uint8_t*>(buffer.data()), *n);
    auto ip = vrax::tun::parse_ipv4(packet);
    // 17 is UDP; other traffic is passed over, for at most 20 packets.
    if (!ip || ip->protocol != 17) continue;
    auto udp = vrax::tun::parse_udp(*ip);
    if (udp && udp->key.dst_port == 5000) seen.assign(udp->payload.begin(), udp->payload.end());
  }
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "ping");

  // From the device into the system: the socket receives what was written.
  const vrax::tun::FlowKey reply{{{10, 7, 0, 9}}, 5000, {{10, 7, 0, 2}}, 4000};
  const std::array<std::uint8_t, 4> pong{'p', 'o', 'n', 'g'};
  auto packet = vrax::tun::build_udp_datagram(reply, pong);
  ASSERT_TRUE(packet.has_value());
  ASSERT_TRUE((*device)->write_packet(std::as_bytes(std::span(*packet))).has_value());
  char got[16] = {};
  // Two seconds at most, so a lost packet fails the test instead of hanging it.
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_EQ(::recv(fd, got, sizeof got, 0), 4);
  EXPECT_EQ(std::string(got, 4), "pong");
  ::close(fd);
}

TEST_F(TunDeviceInNamespace, ShutdownWakesABlockedReader) {
  auto device = open_tun_device("vraxt0");
  ASSERT_TRUE(device.has_value()) << to_string(device.error());
  auto& tun = **device;
  // launch::async forces a thread of its own; a deferred call would not start until get(). The
  // reference to tun stays valid because the future is destroyed before device, and its destructor
  // waits for the thread.
  auto reader = std::async(std::launch::async, [&tun] {
    std::array<std::byte, 2048> buffer{};
    // The interface is down: nothing arrives until shutdown.
    return tun.read_packet(buffer);
  });
  // A timeout is the expected result: the read has not returned while the device is open and idle.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  tun.shutdown();
  // Returns only if shutdown() ended the read in the other thread.
  const auto result = reader.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TunIoError::Closed);
  // Later reads end at once, even with packets waiting.
  ASSERT_TRUE(ns_.ok_shell("ip addr add 10.7.0.2/24 dev vraxt0 && ip link set vraxt0 up"));
  std::array<std::byte, 2048> buffer{};
  // Shutdown is lasting: bringing the interface up makes the kernel send packets to it, yet the
  // read reports Closed and no data.
  const auto again = tun.read_packet(buffer);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), TunIoError::Closed);
}

}  // namespace
}  // namespace tun_test
