// A flood of connections that uses up the client's descriptors makes accept
// fail with EMFILE. That must pause the proxy port, not end it (and with it
// the process): once the flood is gone the port serves again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/error_class.hpp"

extern char** environ;

namespace {

using namespace vrax;
using asio::ip::tcp;
namespace fs = std::filesystem;

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// read_within fills `into` or fails once `limit` has passed.
asio::error_code read_within(tcp::socket& s, std::span<std::uint8_t> into, std::chrono::milliseconds limit) {
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got < into.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return asio::error::timed_out;
    const ssize_t n = recv(s.native_handle(), into.data() + got, into.size() - got, 0);
    if (n <= 0) return asio::error::eof;
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// The client under a hard limit of 64 descriptors, through prlimit(1).
class LimitedClient {
 public:
  LimitedClient() : dir_(fs::temp_directory_path() / ("vrax-flood-" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
    port_ = free_port();
    std::ofstream(dir_ / "client.toml")
        << "mixed_listen = \"127.0.0.1:" << port_ << "\"\n"
        << "[[upstreams]]\nid = \"refusing\"\nserver = \"127.0.0.1:1\"\nsni = \"refusing.test\"\n"
        << "uuid = \"00112233445566778899aabbccddeeff\"\nverify_cert = false\n"
        << "[routing]\ndefault_action = { kind = \"direct\" }\n";
    std::vector<std::string> args{"prlimit",  "--nofile=64:64",
                                  "--",       std::string(VRAX_BIN_DIR) + "/vrax-client",
                                  "--config", (dir_ / "client.toml").string()};
    std::vector<std::string> env_text{"VRAX_CONTROL_PATH=" + (dir_ / "ctl").string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, "prlimit", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~LimitedClient() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  bool wait_listening() const {
    for (int i = 0; i < 1000 && alive(); ++i) {
      if (read_file(dir_ / "out").find("listening on") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::uint16_t port() const { return port_; }
  std::string err() const { return read_file(dir_ / "err"); }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(AcceptFlood, ErrorsAreSortedByWhatTheyMeanForTheListener) {
  using platform::AcceptFailure;
  const struct {
    std::error_code code;
    AcceptFailure expected;
  } cases[] = {
      {{EMFILE, std::system_category()}, AcceptFailure::OutOfResources},
      {{ENFILE, std::system_category()}, AcceptFailure::OutOfResources},
      {{ENOBUFS, std::system_category()}, AcceptFailure::OutOfResources},
      {asio::error::connection_aborted, AcceptFailure::ConnectionOnly},
      {{EPROTO, std::system_category()}, AcceptFailure::ConnectionOnly},
      {{EPERM, std::system_category()}, AcceptFailure::ConnectionOnly},
      {asio::error::bad_descriptor, AcceptFailure::ListenerBroken},
      {asio::error::operation_aborted, AcceptFailure::ListenerBroken},
      {make_error_code(std::errc::invalid_argument), AcceptFailure::ListenerBroken},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::classify_accept_error(c.code), c.expected) << c.code.message();
}

TEST(AcceptFlood, RunningOutOfDescriptorsOnlyPausesTheProxyPort) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime probes memory through a pipe; with no descriptor
  // left it reports every virtual call as invalid and stops the process.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  LimitedClient client;
  ASSERT_TRUE(client.wait_listening()) << client.err();
  asio::io_context io;
  const tcp::endpoint port(asio::ip::address_v4::loopback(), client.port());
  {
    std::vector<tcp::socket> flood;
    for (int i = 0; i < 100; ++i) {
      tcp::socket s(io);
      asio::error_code ec;
      s.connect(port, ec);
      if (ec) break;  // the backlog is full too
      flood.push_back(std::move(s));
    }
    EXPECT_GT(flood.size(), 64u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The flood's sockets are closed; the client frees its side as it notices.
  std::array<std::uint8_t, 2> reply{};
  asio::error_code ec;
  for (int attempt = 0; attempt < 50; ++attempt) {
    tcp::socket s(io);
    s.connect(port, ec);
    if (!ec) asio::write(s, asio::buffer(std::array<std::uint8_t, 3>{5, 1, 0}), ec);
    if (!ec) ec = read_within(s, reply, std::chrono::seconds(3));
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(ec) << ec.message() << "\n" << client.err();
  EXPECT_EQ(reply, (std::array<std::uint8_t, 2>{5, 0}));
  EXPECT_TRUE(client.alive()) << client.err();
  const std::string err = client.err();
  const std::string warning =
      "warn: mixed inbound: cannot accept (Too many open files (os error 24)); retrying every 100 ms";
  EXPECT_NE(err.find(warning), std::string::npos) << err;
}

}  // namespace
