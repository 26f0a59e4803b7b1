// Real peers for the TLS tests: a certificate set made by the openssl
// command, and `openssl s_server` on a loopback port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tls_test {

// pki: a CA, leaves it signed for "localhost" and 127.0.0.1 (ECDSA, RSA, and
// one expired), and a self-signed ECDSA leaf. Made once per test program.
struct Pki {
  std::string dir;
  std::string ca_pem;
  std::string ec_cert, ec_key, ec_der;
  std::string rsa_cert, rsa_key;
  std::string expired_cert, expired_key;
  std::string self_cert, self_key;
};
const Pki& test_pki();

// read_file returns the whole file, or nothing.
std::string read_file(const std::string& path);

class OpensslServer {
 public:
  // Starts `openssl s_server` with `args` added; waits until it accepts.
  OpensslServer(std::vector<std::string> args);
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  // send_line writes to the server's standard input (its commands and data).
  void send_line(const std::string& line);
  // wait_for_output waits until the server's standard output, from offset
  // `from` on, contains `text`.
  bool wait_for_output(const std::string& text, std::size_t from = 0);
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string output_path_;
};

std::uint16_t free_loopback_port();

struct CommandResult {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};
// run_command runs an argument vector (no shell) and collects its output.
CommandResult run_command(std::vector<std::string> argv);

}  // namespace tls_test
