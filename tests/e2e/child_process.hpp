// A long-running program (vrax-server, vrax-client) as a child process whose
// output the test can wait on. The destructor kills and reaps it; it also
// dies with the test process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

class ChildProcess {
 public:
  // Starts argv[0] with `argv`; `extra_env` entries ("NAME=value") are added
  // to the inherited environment, replacing variables of the same name.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // wait_for_stdout: true once standard output holds `text`; false when the
  // process ends or `within` passes first.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds within);
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds within);
  std::string stdout_text() const;
  std::string stderr_text() const;

  bool running();
  // kill: SIGKILL and reap; the output read so far stays readable.
  void kill();

 private:
  void read_output(int out_fd, int err_fd);
  bool wait_for(const std::string& output, std::string_view text, std::chrono::milliseconds within);

  pid_t pid_ = -1;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool output_closed_ = false;
  std::thread reader_;
};

}  // namespace e2e
