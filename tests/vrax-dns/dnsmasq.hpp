// A real dnsmasq on a free loopback port, for the duration of one test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vrax-core/socket_address.hpp"

namespace dns_test {

class Dnsmasq {
 public:
  // Serves only the .test zone: each record "name,address" (see --host-record);
  // other names under .test get NXDOMAIN. `extra_args` are further dnsmasq
  // options (a --cname, say); with a --server option it forwards .test there.
  explicit Dnsmasq(const std::vector<std::string>& host_records, const std::vector<std::string>& extra_args = {});
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  bool running() const { return pid_ > 0; }
  vrax::SocketAddress address() const { return {vrax::IpAddress{vrax::Ipv4{{127, 0, 0, 1}}}, port_}; }

 private:
  void start(std::uint16_t port, const std::vector<std::string>& host_records,
             const std::vector<std::string>& extra_args);

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace dns_test
