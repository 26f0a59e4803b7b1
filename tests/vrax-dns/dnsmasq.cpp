#include "dnsmasq.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

extern char** environ;

namespace dns_test {
namespace {

// udp_port_bindable tells whether 127.0.0.1:port is free; port 0 picks one.
std::uint16_t try_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound = ntohs(a.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace

Dnsmasq::Dnsmasq(const std::vector<std::string>& host_records, const std::vector<std::string>& extra_args) {
  port_ = try_bind(0);
  std::vector<std::string> args{"dnsmasq",
                                "--no-daemon",
                                "--conf-file=/dev/null",
                                "--port=" + std::to_string(port_),
                                "--listen-address=127.0.0.1",
                                "--bind-interfaces",
                                "--no-resolv",
                                "--no-hosts",
                                "--pid-file=",
                                "--user=root"};
  // A forwarder (given a --server) passes .test on; otherwise .test is ours.
  const bool forwards = std::any_of(extra_args.begin(), extra_args.end(),
                                    [](const std::string& a) { return a.starts_with("--server="); });
  if (!forwards) args.push_back("--local=/test/");
  for (const auto& r : host_records) args.push_back("--host-record=" + r);
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, "dnsmasq", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Ready once it holds the port.
  for (int i = 0; pid_ > 0 && i < 250 && try_bind(port_) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Dnsmasq::~Dnsmasq() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace dns_test
