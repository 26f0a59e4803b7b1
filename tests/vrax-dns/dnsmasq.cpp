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
#include <utility>

extern char** environ;

namespace dns_test {
namespace {

// bind_loopback binds 127.0.0.1:port (0 picks one) of `type` and returns
// the socket and its port; -1 when the port is taken.
std::pair<int, std::uint16_t> bind_loopback(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {-1, 0};
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

// udp_port_free tells whether 127.0.0.1:port is free for UDP.
bool udp_port_free(std::uint16_t port) {
  const auto [fd, bound] = bind_loopback(SOCK_DGRAM, port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// free_port: a port free for both UDP and TCP, since dnsmasq serves both and
// gives up when either is taken (the two port spaces are separate).
std::uint16_t free_port() {
  for (int tries = 0; tries < 50; ++tries) {
    const auto [udp, port] = bind_loopback(SOCK_DGRAM, 0);
    if (udp < 0) continue;
    const auto [tcp, same] = bind_loopback(SOCK_STREAM, port);
    ::close(udp);
    if (tcp >= 0) {
      ::close(tcp);
      return port;
    }
  }
  return 0;
}

}  // namespace

Dnsmasq::Dnsmasq(const std::vector<std::string>& host_records, const std::vector<std::string>& extra_args) {
  // Another test may take the port between our check and dnsmasq's bind;
  // dnsmasq then exits at once, and another port is tried.
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(free_port(), host_records, extra_args);
}

void Dnsmasq::start(std::uint16_t port, const std::vector<std::string>& host_records,
                    const std::vector<std::string>& extra_args) {
  port_ = port;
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
  // Ready once it holds the port; gone if it could not bind.
  for (int i = 0; pid_ > 0 && i < 250 && udp_port_free(port_); ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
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
