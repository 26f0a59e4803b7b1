/*
 * Starts a program in a child process, gathers its standard output and standard error through two
 * pipes, and reports how it ended. run_program chooses a control path, passes it to run_once and
 * removes it afterwards; run_once owns the pipes, the child and the deadline, and drain does the
 * reading. The poll loop ends when both pipes reach end of file, when the wanted text shows up,
 * when the deadline passes or when poll fails. Which of these happened decides whether the child
 * is simply waited for or killed first.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace support {

namespace {

// Does a single read of at most 4096 bytes. True means the pipe may have more to give, which
// includes an interrupted read; false means end of file or a real error. The pipes are blocking,
// so a call without a poll before it waits for data or end of file.
bool drain(int fd, std::string& into) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Each run gets a control endpoint of its own, so that clients started by
// tests running side by side never contend for the per-user default.
std::string private_control_path() {
  static std::atomic<int> runs{0};
  return "/tmp/vrax-test-ctl-" + std::to_string(::getpid()) + "-" + std::to_string(runs++);
}

ProgramRun run_once(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                    std::chrono::milliseconds deadline, const std::string& stop_when_stdout_has,
                    const std::string& control_path) {
  ProgramRun run;
  int out_pipe[2], err_pipe[2];
  // Without O_CLOEXEC, a child forked by a run in another thread could inherit these write ends
  // and hold back end of file here. The copies dup2 makes at 1 and 2 do not carry the flag, so the
  // program keeps its output.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return run;

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in argv_text, which must not grow or go away between here
  // and execv.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // A path already set in the environment wins over the private one.
    if (!::getenv("VRAX_CONTROL_PATH")) ::setenv("VRAX_CONTROL_PATH", control_path.c_str(), 1);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  const auto until = std::chrono::steady_clock::now() + deadline;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // Searches all the output so far, so text split across two reads is still found.
    if (!stop_when_stdout_has.empty() && run.out.find(stop_when_stdout_has) != std::string::npos) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    // poll skips a descriptor of -1. A pipe at end of file would otherwise report POLLHUP at once
    // each time and turn the loop into a busy wait.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) out_open = drain(out_pipe[0], run.out);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) err_open = drain(err_pipe[0], run.err);
  }

  int status = 0;
  if (!run.timed_out && (out_open || err_open)) {
    // Stopped on the wanted line: give the process a moment to show whether
    // it keeps running or ends on its own.
    ::usleep(200 * 1000);
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Death by a signal is reported the way shells do it: signal 9 gives 128 + 9 = 137.
      run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      while (drain(err_pipe[0], run.err)) {
      }
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      return run;
    }
  }
  // A child killed here keeps exit_status -1, also when it was stopped for the wanted text;
  // timed_out tells the two apart.
  if (out_open || err_open) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // Whatever was written before the kill still counts.
    while (drain(err_pipe[0], run.err)) {
    }
  } else {
    ::waitpid(pid, &status, 0);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return run;
}

}  // namespace

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                       std::chrono::milliseconds deadline, const std::string& stop_when_stdout_has) {
  const std::string control_path = private_control_path();
  // A killed child cannot remove its own endpoint, so that is done after the run. If nothing was
  // created, unlink fails and the result is ignored.
  auto run = run_once(program, args, cwd, deadline, stop_when_stdout_has, control_path);
  ::unlink(control_path.c_str());
  return run;
}

}  // namespace support
