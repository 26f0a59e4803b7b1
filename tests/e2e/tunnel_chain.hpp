// The real processes of the proxy chain on loopback: vrax-server in reality
// mode relaying to loopback targets only, and vrax-client processes whose
// proxy port and control endpoint are their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/e2e/child_process.hpp"

namespace e2e {

// A fresh reality key pair and client identity, as hex text.
struct Identity {
  std::string private_key_hex;
  std::string public_key_hex;
  std::string uuid;
  static Identity generate();
};

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

class TunnelServer {
 public:
  // listen_port 0: a free port.
  TunnelServer(const TempDir& dir, const Identity& identity, std::uint16_t listen_port = 0);
  // port: 0 when the server did not come up.
  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// The client's configuration: one reality upstream "loop" at 127.0.0.1:`server_port`,
// proxy port on a free loopback port, and `routing_toml` as its [routing] table.
std::string client_config(const Identity& identity, std::uint16_t server_port, const std::string& routing_toml);

class ClientProcess {
 public:
  // Starts vrax-client on `config_toml` and waits (10 s at most) for its
  // proxy port and its warm pool of one connection.
  ClientProcess(const TempDir& dir, const std::string& name, const std::string& config_toml);
  // ready: the proxy port is known and the warm-up connected.
  bool ready() const { return ready_; }
  std::uint16_t proxy_port() const { return proxy_port_; }
  ChildProcess& process() { return *process_; }
  // ctl runs vrax-ctl against this client; its standard output and error.
  std::string ctl(const std::string& args) const;
  // what_happened: the output so far, for failure messages.
  std::string what_happened() const;

 private:
  std::string control_path_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t proxy_port_ = 0;
  bool ready_ = false;
};

}  // namespace e2e
