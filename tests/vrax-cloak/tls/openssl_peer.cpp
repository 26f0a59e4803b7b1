/*
 * Drives the openssl command line to give the TLS tests a certificate set and a live server.
 * Commands are spawned from argument vectors, so paths and arguments need no shell quoting. The
 * certificate set is built on first use in a temporary directory and shared until the program
 * ends. A server object owns its child process, the write end of its standard input and the file
 * that collects its output, and tests follow its progress by polling that file.
 */
#include "openssl_peer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tls_test {

namespace {

// run waits for one command (an argument vector, no shell) and reports success.
bool run(std::vector<std::string> argv) {
  // These pointers borrow the strings in argv, so argv must not change until the spawn is done.
  // The list has to end with a null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The command's output is thrown away, so a failure is known only from the exit status and the
  // step name passed to must().
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Pki make_pki() {
  char tmpl[] = "/tmp/vrax-tls-pki-XXXXXX";
  must(mkdtemp(tmpl) != nullptr, "mkdtemp");
  Pki p;
  p.dir = tmpl;
  const std::string d = p.dir + "/";
  const std::string ext = d + "leaf.ext";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  p.ca_pem = d + "ca.pem";
  must(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            d + "ca.key", "-out", p.ca_pem, "-days", "3", "-subj", "/CN=vrax test CA"}),
       "CA");

  // Makes a key and a request, then has the CA sign it. The alternative names come from the
  // extension file at signing time and are not in the request. The CA key and certificate must
  // therefore exist before the first call.
  auto leaf = [&](const std::string& name, std::vector<std::string> keyopts, const std::string& days) {
    std::vector<std::string> req = {
        "openssl",         "req",   "-new",         "-nodes", "-keyout", d + name + ".key", "-out",
        d + name + ".csr", "-subj", "/CN=localhost"};
    req.insert(req.end(), keyopts.begin(), keyopts.end());
    must(run(req), "leaf request");
    must(run({"openssl", "x509", "-req", "-in", d + name + ".csr", "-CA", p.ca_pem, "-CAkey", d + "ca.key",
              "-CAcreateserial", "-days", days, "-extfile", ext, "-out", d + name + ".pem"}),
         "leaf certificate");
  };
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
  leaf("ec", ec, "2");
  leaf("rsa", {"-newkey", "rsa:2048"}, "2");
  // A negative number of days puts the end date in the past, so the certificate is expired from
  // the start.
  leaf("expired", ec, "-1");
  p.ec_cert = d + "ec.pem";
  p.ec_key = d + "ec.key";
  p.ec_der = d + "ec.der";
  must(run({"openssl", "x509", "-in", p.ec_cert, "-outform", "DER", "-out", p.ec_der}), "DER");
  p.rsa_cert = d + "rsa.pem";
  p.rsa_key = d + "rsa.key";
  p.expired_cert = d + "expired.pem";
  p.expired_key = d + "expired.key";
  p.self_cert = d + "self.pem";
  p.self_key = d + "self.key";
  // No CA step follows for this one, so the alternative names are added directly with -addext.
  must(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            p.self_key, "-out", p.self_cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1"}),
       "self-signed");
  return p;
}

}  // namespace

const Pki& test_pki() {
  // Removed when the test program ends.
  static const struct OwnedPki {
    // As a member of a function-local static, the set is made on the first call, once even with
    // several threads. If make_pki throws, the next call tries again.
    Pki p = make_pki();
    ~OwnedPki() {
      std::error_code ignored;
      // The error_code overload keeps a failed removal from throwing out of a destructor.
      std::filesystem::remove_all(p.dir, ignored);
    }
  } owned;
  return owned.p;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays 0, so bind lets the system choose a free one and getsockname reads it back. The
  // socket is closed before returning, so the port is chosen but not reserved.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

CommandResult run_command(std::vector<std::string> argv) {
  CommandResult result;
  // Output goes to files and not to pipes, so a command that prints a lot cannot block while the
  // parent sits in waitpid.
  char out_tmpl[] = "/tmp/vrax-cmd-out-XXXXXX";
  char err_tmpl[] = "/tmp/vrax-cmd-err-XXXXXX";
  const int out_fd = mkstemp(out_tmpl);
  const int err_fd = mkstemp(err_tmpl);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A failed spawn or a death by signal leaves status at its default of -1.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(err_fd);
  result.out = read_file(out_tmpl);
  result.err = read_file(err_tmpl);
  ::unlink(out_tmpl);
  ::unlink(err_tmpl);
  return result;
}

OpensslServer::OpensslServer(std::vector<std::string> args) {
  port_ = free_loopback_port();
  char tmpl[] = "/tmp/vrax-s_server-XXXXXX";
  const int out_fd = mkstemp(tmpl);
  output_path_ = tmpl;
  int in_pipe[2];
  if (out_fd < 0 || pipe(in_pipe) != 0) return;
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-tls1_3"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  // The child must not keep the write end of its own input pipe, or closing it in the parent would
  // never give the server an end of file.
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  if (posix_spawnp(&pid_, "openssl", &actions, nullptr, cargs.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_fd);
  // The write end stays open for the life of the object, both for send_line and so that the
  // server's standard input does not end early.
  stdin_fd_ = in_pipe[1];
  // The word ACCEPT in the output shows that the server is listening. If it does not come in time,
  // the child is killed and reaped, and pid_ goes back to -1 so that running() is false and the
  // destructor does not signal a process that is gone.
  if (pid_ > 0 && !wait_for_output("ACCEPT")) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

OpensslServer::~OpensslServer() {
  // Input is closed and the child reaped before its output file is removed.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(output_path_.c_str());
}

void OpensslServer::send_line(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(stdin_fd_, text.data(), text.size());
}

std::string OpensslServer::output() const { return read_file(output_path_); }

bool OpensslServer::wait_for_output(const std::string& text, std::size_t from) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // Each poll reads the whole file again. Passing the earlier output's length as `from` keeps
    // old text from matching.
    if (output().find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tls_test
