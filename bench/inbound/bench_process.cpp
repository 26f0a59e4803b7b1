#include "bench/inbound/bench_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace vrax::bench {

namespace {

struct ProcStat {
  pid_t parent = 0;
  unsigned long long ticks = 0;  // utime + stime + cutime + cstime
  long rss_pages = 0;
};

bool read_stat(pid_t pid, ProcStat& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; rest >> field; ++i) {
    if (i == 4) out.parent = static_cast<pid_t>(std::stol(field));
    if (i >= 14 && i <= 17) out.ticks += std::stoull(field);
    if (i == 24) {
      out.rss_pages = std::stol(field);
      return true;
    }
  }
  return false;
}

std::map<pid_t, ProcStat> all_processes() {
  std::map<pid_t, ProcStat> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    ProcStat s;
    if (read_stat(static_cast<pid_t>(pid), s)) out.emplace(static_cast<pid_t>(pid), s);
  }
  closedir(dir);
  return out;
}

std::vector<ProcStat> tree_of(pid_t root, const std::map<pid_t, ProcStat>& all) {
  std::vector<ProcStat> out;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    const pid_t pid = frontier.back();
    frontier.pop_back();
    if (auto it = all.find(pid); it != all.end()) out.push_back(it->second);
    for (const auto& [child, s] : all)
      if (s.parent == pid) frontier.push_back(child);
  }
  return out;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& log_path,
                           const std::vector<std::string>& extra_env) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text = extra_env;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Its own process group, so that stopping it also stops its children.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), env.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

double ChildProcess::cpu_seconds() const { return bench::cpu_seconds({this}); }
std::size_t ChildProcess::resident_bytes() const { return bench::resident_bytes({this}); }

double cpu_seconds(const std::vector<const ChildProcess*>& processes) {
  const auto all = all_processes();
  unsigned long long ticks = 0;
  for (const auto* p : processes)
    for (const auto& s : tree_of(p->pid(), all)) ticks += s.ticks;
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t resident_bytes(const std::vector<const ChildProcess*>& processes) {
  const auto all = all_processes();
  std::size_t pages = 0;
  for (const auto* p : processes)
    for (const auto& s : tree_of(p->pid(), all)) pages += static_cast<std::size_t>(s.rss_pages);
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::string scratch_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vrax-inbound-bench-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

std::string path_in_scratch(const std::string& name) { return scratch_dir() + "/" + name; }

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::uint16_t free_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

bool wait_for_port(std::uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    asio::io_context ctx;
    asio::ip::tcp::socket s(ctx);
    asio::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool program_exists(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace vrax::bench
