// The built vrax-server as a child process on a loopback port, configured
// from a TOML text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace transport_test {

class server_process {
 public:
  // Starts vrax-server with `config_toml` (its `listen` should use port 0)
  // and waits for its listening line.
  explicit server_process(const std::string& config_toml);
  ~server_process();
  server_process(const server_process&) = delete;
  server_process& operator=(const server_process&) = delete;

  bool running() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
};

}  // namespace transport_test
