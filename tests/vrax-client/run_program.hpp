// Runs a built program with its output captured, for tests that check what
// the process prints and how it exits.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace support {

struct ProgramRun {
  int exit_status = -1;  // -1: still running when the deadline passed (then killed)
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// run_program starts `program` with `args` (the program name is added as
// argv[0]) in `cwd` and waits for it to end, at most `deadline`. When
// `stop_when_stdout_has` is not empty, the process is killed as soon as its
// standard output contains that text (for a process that keeps running).
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                       std::chrono::milliseconds deadline, const std::string& stop_when_stdout_has = {});

}  // namespace support
