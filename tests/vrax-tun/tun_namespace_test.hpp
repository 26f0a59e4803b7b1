// TunNamespaceTest: a test inside a network namespace of its own, with a TUN
// device available; skipped on machines that cannot offer both.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/vrax-tun/network_namespace.hpp"

namespace tun_test {

class TunNamespaceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (!ns_.ok()) GTEST_SKIP() << "network namespaces are not available";
    if (::access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "this machine has no /dev/net/tun";
  }
  NetworkNamespace ns_;
};

}  // namespace tun_test
