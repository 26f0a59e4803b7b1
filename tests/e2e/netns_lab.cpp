#include "tests/e2e/netns_lab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "vrax-crypto/hash.hpp"
#include "vrax-crypto/hex.hpp"

namespace e2e {

namespace {

bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string output_of(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    while (const auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    ::pclose(pipe);
  }
  return output;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Namespaces and files of a lab whose test was killed before its clean-up;
// those of tests running now are left alone.
void remove_abandoned_labs() {
  run_quietly(
      "for n in $(ip netns list | grep -o '^vrax-lab-[a-z]*-[0-9]*'); do p=${n##*-}; [ -d /proc/$p ] || "
      "{ ip netns del $n; rm -rf /etc/netns/$n; }; done");
}

}  // namespace

NamespaceLab::NamespaceLab() {
  const std::string suffix = std::to_string(::getpid());
  pc_ = "vrax-lab-pc-" + suffix;
  router_ = "vrax-lab-rt-" + suffix;
  net_ = "vrax-lab-net-" + suffix;
  if (::geteuid() != 0) {
    why_not_ = "needs root for network namespaces";
    return;
  }
  if (::access("/dev/net/tun", F_OK) != 0) {
    why_not_ = "this machine has no /dev/net/tun";
    return;
  }
  ip_tool_ = first_line(output_of("command -v ip"));
  if (ip_tool_.empty()) {
    why_not_ = "no `ip` tool";
    return;
  }
  remove_abandoned_labs();
  ok_ = build();
}

bool NamespaceLab::build() {
  for (const auto& ns : {pc_, router_, net_}) {
    if (!run_quietly("ip netns add " + ns)) {
      why_not_ = "`ip netns add` failed";
      return false;
    }
    created_.push_back(ns);
  }
  const std::string links = "ip link add " + std::string(lab_pc_device) + " netns " + pc_ +
                            " type veth peer name vxrt0 netns " + router_ + " && ip link add vxrt1 netns " + router_ +
                            " type veth peer name vxnet0 netns " + net_;
  if (!run_quietly(links)) {
    why_not_ = "veth pairs could not be made";
    return false;
  }
  const bool set_up =
      ok_shell(pc_, "ip link set lo up && ip addr add 192.0.2.2/24 dev " + std::string(lab_pc_device) +
                        " && ip link set " + lab_pc_device + " up && ip route add default via " + lab_gateway) &&
      ok_shell(router_,
               "ip link set lo up && ip addr add 192.0.2.1/24 dev vxrt0 && ip link set vxrt0 up && "
               "ip addr add 100.64.0.1/30 dev vxrt1 && ip link set vxrt1 up && "
               "ip route add 203.0.113.0/24 via 100.64.0.2 && ip route add 198.51.100.0/24 via 100.64.0.2 && "
               "sysctl -qw net.ipv4.ip_forward=1") &&
      ok_shell(net_,
               "ip link set lo up && ip addr add 100.64.0.2/30 dev vxnet0 && ip link set vxnet0 up && "
               "ip addr add " +
                   std::string(lab_server_ip) + "/32 dev lo && ip addr add " + lab_web_ip +
                   "/32 dev lo && ip route add default via 100.64.0.1");
  if (!set_up) {
    why_not_ = "the lab's addresses and routes could not be set";
    return false;
  }
  // `ip netns exec` lays these over /etc: curl in pc asks the client's
  // resolver, and vrax-server in net finds the web server by name.
  std::filesystem::create_directories("/etc/netns/" + pc_);
  std::ofstream("/etc/netns/" + pc_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
  std::filesystem::create_directories("/etc/netns/" + net_);
  std::ofstream("/etc/netns/" + net_ + "/hosts") << "127.0.0.1 localhost\n" << lab_web_ip << " web.vrax.test\n";

  tools_ = "/tmp/vrax-lab-tools-" + std::to_string(::getpid());
  std::filesystem::create_directories(tools_);
  std::error_code ignored;
  std::filesystem::create_symlink(ip_tool_, tools_ + "/ip", ignored);
  return true;
}

NamespaceLab::~NamespaceLab() {
  for (const auto& ns : created_) {
    run_quietly("ip netns del " + ns);
    std::error_code ignored;
    std::filesystem::remove_all("/etc/netns/" + ns, ignored);
  }
  if (!tools_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tools_, ignored);
  }
}

std::string NamespaceLab::shell(const std::string& ns, const std::string& command) const {
  return output_of("ip netns exec " + ns + " /bin/sh -c '" + command + "' 2>/dev/null");
}

bool NamespaceLab::ok_shell(const std::string& ns, const std::string& command) const {
  return run_quietly("ip netns exec " + ns + " /bin/sh -c '" + command + "'");
}

std::vector<std::string> NamespaceLab::argv_in(const std::string& ns, const std::vector<std::string>& argv) const {
  std::vector<std::string> full{ip_tool_, "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// ---- The web server ----

namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// Bounds what one request may make the server hold.
constexpr std::size_t max_head = 16 * 1024;
constexpr std::size_t max_body = 64 * 1024 * 1024;

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// header_value: the value of `name` (lower case) in `head`, or "".
std::string header_value(const std::string& head, const std::string& name) {
  const std::string lowered = lower(head);
  const auto at = lowered.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  auto start = at + name.size() + 3;
  while (start < head.size() && head[start] == ' ') ++start;
  return head.substr(start, head.find("\r\n", start) - start);
}

asio::awaitable<void> answer(tcp::socket socket) {
  std::string buffer;
  auto [ec, head_len] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, max_head), "\r\n\r\n", nothrow);
  if (ec) co_return;
  const std::string head = buffer.substr(0, head_len);
  buffer.erase(0, head_len);
  std::string body;
  if (head.rfind("GET /peer ", 0) == 0) {
    std::error_code peer_ec;
    body = socket.remote_endpoint(peer_ec).address().to_string();
  } else if (head.rfind("GET /bytes/", 0) == 0) {
    body = web_bytes(std::strtoull(head.c_str() + 11, nullptr, 10) % (max_body + 1));
  } else if (head.rfind("POST /sha256 ", 0) == 0) {
    const auto length = std::strtoull(header_value(head, "content-length").c_str(), nullptr, 10);
    if (length > max_body) co_return;
    if (lower(header_value(head, "expect")) == "100-continue") {
      const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(go_on), nothrow);
      if (wec) co_return;
    }
    if (buffer.size() < length) {
      const auto have = buffer.size();
      buffer.resize(length);
      auto [rec, rn] = co_await asio::async_read(socket, asio::buffer(buffer.data() + have, length - have), nothrow);
      if (rec) co_return;
    }
    body = sha256_hex(buffer.substr(0, length));
  } else {
    co_return;
  }
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(socket, asio::buffer(reply), nothrow);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), answer(std::move(socket)), asio::detached);
  }
}

}  // namespace

struct WebServer::Impl {
  asio::io_context io;
  std::thread thread;
};

WebServer::WebServer(const std::string& ns, const std::string& address, std::uint16_t port) : impl_(new Impl) {
  std::promise<bool> started;
  auto listening = started.get_future();
  // The thread enters the namespace for good: its sockets live there.
  impl_->thread = std::thread([this, ns, address, port, &started] {
    const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!entered) {
      started.set_value(false);
      return;
    }
    std::error_code ec;
    tcp::acceptor acceptor(impl_->io);
    const tcp::endpoint endpoint(asio::ip::make_address(address, ec), port);
    if (!ec) acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    started.set_value(!ec);
    if (ec) return;
    asio::co_spawn(impl_->io, accept_loop(acceptor), asio::detached);
    impl_->io.run();
  });
  listening_ = listening.get();
}

WebServer::~WebServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  delete impl_;
}

std::string web_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return bytes;
}

std::string sha256_hex(const std::string& data) {
  const auto digest = vrax::crypto::digest(
      vrax::crypto::HashAlg::Sha256, vrax::ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return vrax::crypto::encode_hex(digest);
}

}  // namespace e2e
