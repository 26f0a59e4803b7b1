// The fixture of the TUN end-to-end tests: a namespace lab with vrax-server
// and the web server running in "net", and vrax-client processes in "pc".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/child_process.hpp"
#include "tests/e2e/netns_lab.hpp"
#include "tests/e2e/tunnel_chain.hpp"

namespace e2e {

class TunLab : public testing::Test {
 protected:
  void SetUp() override;

  NamespaceLab& lab() { return *lab_; }
  // tun_config: the client's configuration: the upstream in "net", TUN mode
  // on `interface_name` (10.7.0.2/24), the resolver on 127.0.0.1:53, the
  // proxy port on 127.0.0.1:1080. `tun_extra` adds keys to [tun]; `rules`
  // adds [[routing.rules]] tables; `dns_extra` adds keys to [dns].
  std::string tun_config(const std::string& interface_name, const std::string& tun_extra = "",
                         const std::string& rules = "", const std::string& dns_extra = "") const;
  // server_extra: lines for the end of vrax-server's configuration (a
  // [faults] table, say).
  virtual std::string server_extra() const { return ""; }
  // start_client runs vrax-client in "pc"; the caller waits for its lines.
  std::unique_ptr<ChildProcess> start_client(const std::string& config_toml);
  std::string what_happened(ChildProcess& client) const;
  // restart_server (re)starts vrax-server with the lab's configuration; a
  // running one is killed first, which ends every tunnel connection.
  void restart_server();

 private:
  // Declared first, so deleted last: every process and socket in the lab
  // is gone before its namespaces are.
  std::unique_ptr<NamespaceLab> lab_;
  std::unique_ptr<TempDir> dir_;
  Identity identity_;
  std::string server_config_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<WebServer> web_;
  int clients_ = 0;
};

// count_lines_with: how many lines of `text` contain `fragment`.
int count_lines_with(const std::string& text, const std::string& fragment);

}  // namespace e2e
