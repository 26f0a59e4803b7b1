#include "platform/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/error_class.hpp"

extern char** environ;

namespace vrax::platform {
namespace {

// A large route table is still far below this; beyond it the output is read
// and dropped so that the child never blocks on a full pipe.
constexpr std::size_t max_output = 4 << 20;
constexpr std::size_t max_errors = 4096;

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return cmd;
}

CommandError io_error(std::error_code code) { return CommandError::io(display_os_error(code), code); }

// drain reads both pipes until the child has closed them.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> into{&out, &err};
  const std::array<std::size_t, 2> limit{max_output, max_errors};
  std::array<char, 4096> chunk{};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const auto n = ::read(fds[i].fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (into[i]->size() < limit[i]) into[i]->append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
}

std::expected<std::string, CommandError> run_command(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return std::unexpected(CommandError::io("empty command"));
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) {
      return std::unexpected(CommandError::io("argument contains a NUL byte"));
    }
  }
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(io_error({errno, std::system_category()}));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const std::error_code code{errno, std::system_category()};
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(io_error(code));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::string out;
  std::string err;
  if (spawned == 0) drain(out_pipe[0], err_pipe[0], out, err);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (spawned != 0) return std::unexpected(io_error({spawned, std::system_category()}));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return std::unexpected(CommandError::failed(joined(args), exit_code, trim(std::move(err))));
}

}  // namespace

CommandRunner system_command_runner() { return run_command; }

}  // namespace vrax::platform
