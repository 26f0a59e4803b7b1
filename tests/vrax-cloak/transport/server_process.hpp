// The built vrax-server as a child process on a loopback port, configured
// from a TOML text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transport_test {

class ServerProcess {
 public:
  // Starts vrax-server with `config_toml` (its `listen` should use port 0)
  // and waits for its listening line. `launcher` runs it (e.g. prlimit with
  // its options).
  explicit ServerProcess(const std::string& config_toml, std::vector<std::string> launcher = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string stderr_text() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
};

}  // namespace transport_test
