// The front-end's side of the control endpoint: it refuses, before sending
// anything, an endpoint that another user could have made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/control_endpoint.hpp"

// POSIX leaves it to the program to declare environ. The vrax-ctl test copies its entries into the
// environment of the process it spawns.
extern char** environ;

namespace {

using namespace vrax;
namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;
// Used both as user and as group number, so no account lookup is needed.
constexpr uid_t nobody = 65534;

// Runs connect_control to its end on a private io_context and turns the outcome into text.
// co_spawn only queues the coroutine, so run() must come before get(), which would otherwise wait
// forever on this single thread. A connection that was made closes on return.
std::string connect_error(const std::string& path) {
  asio::io_context io;
  auto result = asio::co_spawn(io, platform::connect_control(path), asio::use_future);
  io.run();
  auto connection = result.get();
  return connection ? "connected" : connection.error().to_string();
}

// A listening socket polls readable while a connection waits to be accepted. The zero timeout
// makes this a plain look at the queue, and nothing is taken from it.
bool has_pending_connection(Local::acceptor& listener) {
  pollfd p{listener.native_handle(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// The per-user default path's directory under /tmp is checked; the test uses
// its own directory of that form.
TEST(ConnectControl, RefusesADirectoryOthersCouldHaveMade) {
  ASSERT_EQ(unsetenv("VRAX_CONTROL_PATH"), 0);
  const std::string base = "/tmp/velmora-test-" + std::to_string(getpid());
  const struct {
    const char* name;
    mode_t mode;
    bool other_owner;  // needs root to arrange
    bool via_link;
    // Null means that the connection must succeed.
    const char* expected;  // after the directory's path
  } cases[] = {
      {"private and ours", 0700, false, false, nullptr},
      {"open to others", 0755, false, false, ": not a private directory of this user"},
      {"writable by the group", 0770, false, false, ": not a private directory of this user"},
      {"another user's", 0700, true, false, ": not a private directory of this user"},
      {"a link to a private directory", 0700, false, true, ": not a private directory of this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root this row is passed over and the others still run.
    if (c.other_owner && geteuid() != 0) continue;
    const std::string real = base + "-real", dir = c.via_link ? base + "-link" : real;
    // An aborted run with the same process id may have left these behind, and mkdir would then
    // fail. remove() deletes the link itself, not its target.
    fs::remove_all(real);
    fs::remove(base + "-link");
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    if (c.via_link) fs::create_directory_symlink(real, dir);
    asio::io_context io;
    // This constructor opens, binds and listens. The kernel completes a client's connect from the
    // backlog, so the acceptor's io_context need not run.
    Local::acceptor listener(io, Local::endpoint(real + "/ctl"));
    // The mode is set here and not by mkdir because the umask cuts mkdir's mode: 0770 under a
    // umask of 022 would become 0750. chmod applies the bits as given.
    ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(chown(real.c_str(), nobody, nobody), 0);
    }
    const std::string got = connect_error(dir + "/ctl");
    if (c.expected) {
      // The message carries the path the client was given, so in the link case it ends in "-link",
      // not "-real".
      EXPECT_EQ(got, dir + c.expected);
      // An error text alone could also come after a connect; the empty queue shows that the
      // refusal came first.
      EXPECT_FALSE(has_pending_connection(listener));
    } else {
      EXPECT_EQ(got, "connected");
    }
    listener.close();
    // Closing the acceptor leaves the socket file in place, so it goes with the directory.
    fs::remove_all(real);
    fs::remove(base + "-link");
  }
}

// forged_listener: a child process of user `nobody` listening at `path`; it
// reports through `report` how many bytes a client sent it within 2 s.
pid_t forged_listener(const std::string& path, int ready, int report) {
  // The parent gets the child's pid, or -1 when fork fails, which the caller's ASSERT_GT catches.
  // The child leaves through _exit, so it never returns into the test runner it was copied from or
  // runs its exit handlers.
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The group goes first: after setuid the process no longer has the right to change it.
  if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(1);
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 4) != 0) _exit(1);
  (void)!write(ready, "r", 1);
  long received = 0;
  pollfd p{s, POLLIN, 0};
  // If no client comes within 5 s, the count stays 0 and is still reported, so the parent's read
  // of the report ends.
  if (poll(&p, 1, 5000) == 1) {
    const int c = accept(s, nullptr, nullptr);
    char buffer[256];
    pollfd q{c, POLLIN, 0};
    // The 2 s start again after each read. A client that closes makes poll return at once and read
    // give 0, which ends the loop early.
    while (poll(&q, 1, 2000) == 1) {
      const auto n = read(c, buffer, sizeof buffer);
      if (n <= 0) break;
      received += n;
    }
  }
  (void)!write(report, &received, sizeof received);
  _exit(0);
}

TEST(VraxCtl, SendsNothingToAnotherUsersListener) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  char tmpl[] = "/tmp/vrax-ctl-forged-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl, path = dir + "/ctl";
  // mkdtemp makes the directory 0700, where the listener, running as another user, could not
  // create its socket.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  int ready[2], report[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(report), 0);
  const pid_t listener = forged_listener(path, ready[1], report[1]);
  ASSERT_GT(listener, 0);
  char byte = 0;
  // Waits for the child's byte, written after listen() succeeded. Without it vrax-ctl could run
  // before the socket exists and fail for a different reason.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);

  const std::string binary = std::string(VRAX_BIN_DIR) + "/vrax-ctl", err = dir + "/err";
  std::vector<std::string> env_text{"VRAX_CONTROL_PATH=" + path};
  std::vector<char*> envp;
  // An inherited VRAX_CONTROL_PATH is left out so that the list holds one entry for it, the one
  // added below.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("VRAX_CONTROL_PATH=", 0) != 0) envp.push_back(*e);
  // These pointers lead into the strings of env_text, which must stay unchanged until posix_spawn
  // has returned.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(binary.c_str()), const_cast<char*>("status"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 of the child goes to a file, so its error text can be compared whole.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t ctl = -1;
  ASSERT_EQ(posix_spawn(&ctl, binary.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(ctl, &status, 0);
  // Starts at -1 so that a failed read cannot pass for a report of 0 bytes.
  long received = -1;
  EXPECT_EQ(read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  waitpid(listener, nullptr, 0);

  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(text.str(), "vrax-ctl: " + path + ": listened on by another user\n");
  EXPECT_EQ(received, 0);
  for (int fd : {ready[0], ready[1], report[0], report[1]}) close(fd);
  fs::remove_all(dir);
}

}  // namespace
