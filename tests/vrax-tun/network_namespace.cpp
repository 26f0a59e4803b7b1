#include "tests/vrax-tun/network_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace tun_test {
namespace {

bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

ino_t namespace_inode(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

NetworkNamespace::NetworkNamespace() : name_("vrax-tun-" + std::to_string(::getpid())) {
  if (::geteuid() != 0) return;
  // A run killed before its clean-up leaves its namespace behind; those of
  // tests running now are left alone.
  run_quietly(
      "for n in $(ip netns list | grep -o '^vrax-tun-[0-9]*'); do [ -d /proc/${n#vrax-tun-} ] || ip netns del $n; "
      "done");
  created_ = run_quietly("ip netns add " + name_);
  if (!created_) return;
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string path = "/run/netns/" + name_;
  const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ < 0 || target < 0) {
    if (target >= 0) ::close(target);
    return;
  }
  const bool joined = ::setns(target, CLONE_NEWNET) == 0;
  ::close(target);
  // Only a thread proven to be inside the new namespace may touch routes.
  entered_ = joined && namespace_inode("/proc/thread-self/ns/net") == namespace_inode(path.c_str()) &&
             namespace_inode("/proc/thread-self/ns/net") != namespace_inode("/proc/1/ns/net");
  if (entered_) run_quietly("ip link set lo up");
}

NetworkNamespace::~NetworkNamespace() {
  if (original_ >= 0) {
    if (::setns(original_, CLONE_NEWNET) != 0) std::abort();  // never go on in the wrong namespace
    ::close(original_);
  }
  if (created_) run_quietly("ip netns del " + name_);
}

namespace {

// The test's own commands find the usual tools whatever PATH the code under test is given.
std::string in_namespace(const std::string& name, const std::string& command) {
  return "ip netns exec " + name + " /bin/sh -c 'PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin; " +
         command + "'";
}

}  // namespace

std::string NetworkNamespace::shell(const std::string& command) const {
  const std::string line = in_namespace(name_, command) + " 2>/dev/null";
  std::string output;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    std::array<char, 512> chunk{};
    while (const auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    ::pclose(pipe);
  }
  return output;
}

bool NetworkNamespace::ok_shell(const std::string& command) const { return run_quietly(in_namespace(name_, command)); }

}  // namespace tun_test
