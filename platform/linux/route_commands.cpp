#include "platform/route_commands.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vrax-core/socket_address.hpp"

extern char** environ;

namespace vrax::platform {
namespace {

// Output kept for an error message; a route command prints a line or two.
constexpr std::size_t max_output = 4096;

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// run_command runs argv with standard output and error captured together.
std::expected<void, std::string> run_command(std::vector<std::string> args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(args[0] + ": " + std::strerror(spawned));
  }
  std::string output;
  std::array<char, 512> chunk{};
  for (;;) {
    const auto n = ::read(pipe_fds[0], chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < max_output) output.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  output = trim(std::move(output));
  if (output.empty()) output = args[0] + " exited with status " + std::to_string(WEXITSTATUS(status));
  return std::unexpected(std::move(output));
}

class IpRouteCommands final : public RouteCommands {
 public:
  std::expected<void, std::string> add_gateway_route(const GatewayRoute& route) override {
    return run_command({"ip", "route", "replace", to_string(route.network) + "/" + std::to_string(route.prefix_len),
                        "via", to_string(route.gateway), "metric", "1"});
  }
};

}  // namespace

std::shared_ptr<RouteCommands> system_route_commands() { return std::make_shared<IpRouteCommands>(); }

}  // namespace vrax::platform
