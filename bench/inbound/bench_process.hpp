// Peer processes of the proxy benchmarks, and what they cost: CPU time and
// resident memory summed over a process and every descendant (dante works
// through child processes).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vrax::bench {

class ChildProcess {
 public:
  // Output goes to log_path; a missing program leaves running() false.
  ChildProcess(std::vector<std::string> argv, const std::string& log_path,
               const std::vector<std::string>& extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // User + system seconds of the process tree, reaped children included.
  double cpu_seconds() const;
  std::size_t resident_bytes() const;

 private:
  pid_t pid_ = -1;
};

double cpu_seconds(const std::vector<const ChildProcess*>& processes);
std::size_t resident_bytes(const std::vector<const ChildProcess*>& processes);

std::string scratch_dir();
std::string path_in_scratch(const std::string& name);
void write_file(const std::string& path, const std::string& text);
std::uint16_t free_port();
// wait_for_port: true once something accepts on 127.0.0.1:port (10 s at most).
bool wait_for_port(std::uint16_t port);
bool program_exists(const std::string& name);
void raise_open_file_limit();

}  // namespace vrax::bench
