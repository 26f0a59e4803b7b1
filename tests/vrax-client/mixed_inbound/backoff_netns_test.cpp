#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bin/vrax-client/mixed_inbound/mixed_inbound.hpp"
#include "tests/vrax-client/inbound_fixture.hpp"

namespace inbound_test {
namespace {

using namespace std::chrono_literals;

// A network namespace joined to this one by a veth pair: the proxy port
// listens on the near end, clients connect from inside the namespace, so
// they arrive from a non-loopback address of a /24 this test owns.
class PeerNamespace {
 public:
  PeerNamespace()
      : name_("vrax-inb-" + std::to_string(::getpid())), near_("vib" + std::to_string(::getpid() % 100000)) {
    // A run killed before its clean-up leaves the same subnet on another veth.
    run("for n in $(ip netns list | grep -o '^vrax-inb-[0-9]*'); do ip netns del $n; done");
    run("for l in $(ip -o link | grep -o 'vib[0-9]*@' | tr -d @); do ip link del $l; done");
    ok_ = run("ip netns add " + name_) && run("ip link add " + near_ + " type veth peer name " + near_ + "p") &&
          run("ip link set " + near_ + "p netns " + name_) && run("ip addr add 10.231.7.1/24 dev " + near_) &&
          run("ip link set " + near_ + " up") && run(exec() + "ip addr add 10.231.7.2/24 dev " + near_ + "p") &&
          run(exec() + "ip link set " + near_ + "p up") && run(exec() + "ip link set lo up");
  }
  ~PeerNamespace() {
    run("ip link del " + near_);
    run("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  std::string exec() const { return "ip netns exec " + name_ + " "; }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  std::string name_, near_;
  bool ok_ = false;
};

constexpr const char* client_script = R"(
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
def greet():
    s = socket.create_connection((host, port), timeout=5)
    s.sendall(b'\x05\x01\x00')
    try:
        return s.recv(2).hex() or 'closed'
    except ConnectionResetError:
        return 'closed'
print(greet())
for i in range(int(sys.argv[3])):
    s = socket.create_connection((host, port), timeout=5)
    s.sendall(b'a')
    try:
        s.recv(1)
    except ConnectionResetError:
        pass
    s.close()
print(greet())
)";

TEST(BackoffFromAnotherNetwork, TwentyFirstErrorBlocksTheSlash24) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  PeerNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces are not available";
  ProxyPort proxy(std::nullopt, 1024, "10.231.7.1");
  const std::string script = "/tmp/vrax-inb-client-" + std::to_string(::getpid()) + ".py";
  FILE* f = std::fopen(script.c_str(), "w");
  std::fputs(client_script, f);
  std::fclose(f);
  const std::string run = ns.exec() + "python3 " + script + " 10.231.7.1 " + std::to_string(proxy.port());

  const std::string warning =
      "warn: per-/24 mixed-inbound backoff engaged for 10.231.7.0/24 (20 classifying errors in 60 s window)\n";
  // The greetings end early ("early eof" lines); the 'a' connections are the classifying errors.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_command(run + " 20"), "0500\n0500\n");  // 20 errors: still served
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("backoff"), std::string::npos);

  testing::internal::CaptureStderr();
  EXPECT_EQ(run_command(run + " 3"), "0500\nclosed\n");  // the 21st blocks; the rest are closed unread
  std::this_thread::sleep_for(100ms);
  const auto err = testing::internal::GetCapturedStderr();
  const auto at = err.find(warning);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << err;
  std::remove(script.c_str());
}

}  // namespace
}  // namespace inbound_test
