// The built vrax-server as a child process on a loopback port, configured
// from a TOML text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace transport_test {

class ServerProcess {
 public:
  // Starts vrax-server with `config_toml` (its `listen` should use port 0)
  // and waits for its listening line.
  explicit ServerProcess(const std::string& config_toml);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
};

}  // namespace transport_test
