// What the namespace-lab benchmarks share: vrax-server in the lab's "net",
// one vrax-client at a time in TUN mode in "pc", and small helpers to run
// work inside a namespace and to read the programs' logs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/inbound/bench_process.hpp"
#include "tests/e2e/netns_lab.hpp"

namespace vrax::bench {

inline constexpr const char* tun_device = "vraxtun0";
inline constexpr std::uint16_t socks_port = 1080;

// in_namespace runs `work` on a thread that has entered network namespace
// `ns`: the sockets it makes live there. False when it could not enter.
bool in_namespace(const std::string& ns, const std::function<void()>& work);

std::string read_file(const std::string& path);
bool wait_for_log(const std::string& path, const std::string& text, std::chrono::seconds within);
std::string load_average();

// switch_offloads_off: TSO, GSO and GRO off on every veth of the lab; false
// when ethtool is missing or refused.
bool switch_offloads_off(const e2e::NamespaceLab& lab);

// The vrax programs of the lab: vrax-server in "net", one vrax-client at a
// time in "pc" (two would fight over the default route).
class Vrax {
 public:
  explicit Vrax(const e2e::NamespaceLab& lab);

  bool server_ready() const;

  // start_client runs a vrax-client in TUN mode with `tun_extra` in [tun]
  // and `rules` after [routing]; true once TUN is up and the pool is warm.
  bool start_client(const std::string& name, const std::string& tun_extra, const std::string& rules);
  void stop_client() { client_.reset(); }

  const ChildProcess& client() const { return *client_; }
  std::vector<const ChildProcess*> both() const { return {client_.get(), server_.get()}; }
  const std::string& client_log() const { return client_log_; }
  // adapter_line: the client's line that says TUN is up, with its MTU.
  std::string adapter_line() const;

 private:
  const e2e::NamespaceLab& lab_;
  std::string public_key_hex_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> client_;
  std::string client_log_;
};

}  // namespace vrax::bench
