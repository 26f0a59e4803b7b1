// A network namespace that a test creates, enters on its own thread and
// deletes again. Everything the code under test does from that thread (the
// TUN device, sockets, `ip` commands it spawns) stays inside it.
#pragma once

#include <string>

namespace tun_test {

class NetworkNamespace {
 public:
  // Creates "vrax-tun-<pid>" and moves the calling thread into it; ok() is
  // false when that is impossible (not root, no `ip netns`).
  NetworkNamespace();
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool ok() const { return entered_; }
  const std::string& name() const { return name_; }
  // shell runs a command line inside the namespace and returns its standard
  // output ("" on failure).
  std::string shell(const std::string& command) const;
  // ok_shell: true when the command exits with status 0.
  bool ok_shell(const std::string& command) const;

 private:
  std::string name_;
  int original_ = -1;
  bool created_ = false;
  bool entered_ = false;
};

}  // namespace tun_test
