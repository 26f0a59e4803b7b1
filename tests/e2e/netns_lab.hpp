// A small network of three namespaces that a test builds and deletes again:
//
//   pc (vrax-client)  --veth--  router  --veth--  net (vrax-server on
//   192.0.2.2          192.0.2.1      100.64.0.1   100.64.0.2   203.0.113.10,
//   default via the router                                      web server on
//                                                               198.51.100.10)
//
// Nothing in it reaches outside: the router knows only the two links.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

inline constexpr const char* lab_gateway = "192.0.2.1";       // the router, seen from pc
inline constexpr const char* lab_pc_device = "vxpc0";         // pc's physical interface
inline constexpr const char* lab_server_ip = "203.0.113.10";  // vrax-server
inline constexpr const char* lab_web_ip = "198.51.100.10";    // the web server

class NamespaceLab {
 public:
  // Builds the three namespaces; ok() is false (with why_not()) when this
  // machine cannot: not root, no `ip netns`, no /dev/net/tun.
  NamespaceLab();
  ~NamespaceLab();
  NamespaceLab(const NamespaceLab&) = delete;
  NamespaceLab& operator=(const NamespaceLab&) = delete;

  bool ok() const { return ok_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& pc() const { return pc_; }
  const std::string& router() const { return router_; }
  const std::string& net() const { return net_; }

  // shell runs a command line inside `ns`; its standard output.
  std::string shell(const std::string& ns, const std::string& command) const;
  bool ok_shell(const std::string& ns, const std::string& command) const;
  // argv_in: `argv` as a command that runs inside `ns` (for ChildProcess).
  std::vector<std::string> argv_in(const std::string& ns, const std::vector<std::string>& argv) const;
  // tools_path: a PATH with `ip` alone, for the client: an adapter DNS tool
  // found on the machine could reach outside the namespace.
  const std::string& tools_path() const { return tools_; }

 private:
  bool build();

  std::string pc_, router_, net_;
  std::string ip_tool_, tools_;
  std::vector<std::string> created_;
  bool ok_ = false;
  std::string why_not_;
};

// WebServer: a small HTTP/1.1 server inside a namespace of the lab, one
// request per connection. GET /bytes/N answers N bytes of `web_bytes(N)`;
// POST /sha256 answers the SHA-256 of the body as hex; GET /peer the address
// the connection came from.
class WebServer {
 public:
  WebServer(const std::string& ns, const std::string& address, std::uint16_t port);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  bool listening() const { return listening_; }

 private:
  struct Impl;
  Impl* impl_ = nullptr;
  bool listening_ = false;
};

// web_bytes: the body of GET /bytes/N.
std::string web_bytes(std::size_t n);
// sha256_hex of `data`.
std::string sha256_hex(const std::string& data);

}  // namespace e2e
