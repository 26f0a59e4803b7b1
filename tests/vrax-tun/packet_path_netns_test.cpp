// The packet path against the kernel's own TCP: a socket in a namespace
// connects through a real TUN device to the user-space endpoint, whose relay
// echoes every byte back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <thread>
#include <vector>

#include "platform/tun_device.hpp"
#include "tests/vrax-tun/tun_namespace_test.hpp"
#include "vrax-tun/proxy/packet_path.hpp"

namespace tun_test {
namespace {

using vrax::Bytes;
using vrax::tun::CapturedTcpStream;

// Takes the pointer by value so that the coroutine frame keeps the stream alive between reads and
// writes, after the handler that spawned it has returned.
asio::awaitable<void> echo(std::shared_ptr<CapturedTcpStream> stream) {
  for (;;) {
    auto got = co_await stream->read();
    if (!got) co_return;
    // An empty chunk means the peer has finished sending. Only the write side is closed in reply,
    // which gives the client its end of stream after the echoed data.
    if (got->empty()) {
      stream->shutdown_write();
      co_return;
    }
    // Waits for the write before reading again, which keeps the bytes in order and holds one chunk
    // at a time.
    auto written = co_await stream->write(*got);
    if (!written) co_return;
  }
}

// Returns a connected socket that the caller must close, or -1.
int connect_to(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Limits each blocking call to 20 seconds, so a stalled path shows up as a failed comparison and
  // not as a hang.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send_and_collect sends `data`, half-closes, and returns everything read up to the
// peer's end of stream; the sending runs beside the reading.
Bytes send_and_collect(int fd, const Bytes& data) {
  // Needs its own thread: the echo returns while data is still going out, and with nobody reading
  // it the buffers could fill and stall both directions. `data` is captured by reference, so
  // sender.get() must come before the return.
  auto sender = std::async(std::launch::async, [fd, &data] {
    std::size_t sent = 0;
    while (sent < data.size()) {
      // May accept only part of the data, hence the loop. MSG_NOSIGNAL turns a broken connection
      // into an error return instead of a SIGPIPE that would end the process.
      const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return ::shutdown(fd, SHUT_WR) == 0;
  });
  Bytes received;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Zero is the end of stream and a negative value an error or timeout; the caller notices
    // missing bytes by comparing.
    if (n <= 0) break;
    received.insert(received.end(), buffer.begin(), buffer.begin() + n);
  }
  EXPECT_TRUE(sender.get());
  return received;
}

using PacketPathInNamespace = TunNamespaceTest;

TEST_F(PacketPathInNamespace, KernelTcpEchoesByteExactAndHalfClosesThroughTheEndpoint) {
  auto opened = vrax::platform::open_tun_device("vraxe0");
  ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
  std::shared_ptr<vrax::platform::TunDevice> device = std::move(*opened);
  // The application's address on the device; the "remote" network behind it.
  ASSERT_TRUE(ns_.ok_shell(
      "ip addr add 10.7.0.2/32 dev vraxe0 && ip link set vraxe0 mtu 1420 up && ip route add 10.9.0.0/24 dev vraxe0"));

  asio::io_context io;
  // Keeps io.run() from returning while no work is pending, until the reset at the end.
  auto work = asio::make_work_guard(io);
  std::promise<void> ended;
  vrax::tun::start_packet_path(
      io.get_executor(), device, {.mtu = 1420},
      [&io](std::shared_ptr<CapturedTcpStream> stream) { asio::co_spawn(io, echo(std::move(stream)), asio::detached); },
      {}, [&ended] { ended.set_value(); });
  std::thread runner([&io] { io.run(); });

  struct Case {
    std::size_t connections;
    std::size_t bytes;
  };
  for (const auto& c : {Case{1, 4 * 1024 * 1024}, Case{4, 1024 * 1024}}) {
    SCOPED_TRACE(c.connections);
    std::vector<std::future<Bytes>> echoes;
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < c.connections; ++i) {
      Bytes data(c.bytes);
      // The i term makes each connection's data different, so mixed-up streams are noticed. j *
      // 131 alone repeats every 256 bytes; j >> 11 changes the pattern every 2048 bytes, so
      // displaced blocks show too.
      for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>((j * 131 + i) ^ (j >> 11));
      sent.push_back(std::move(data));
    }
    // Starts only once `sent` is complete, because the tasks hold a reference to it and a growing
    // vector would move its elements.
    for (std::size_t i = 0; i < c.connections; ++i) {
      echoes.push_back(std::async(std::launch::async, [&sent, i]() -> Bytes {
        const int fd = connect_to("10.9.0.5", 7);
        EXPECT_GE(fd, 0) << "connect failed";
        if (fd < 0) return Bytes{};
        auto got = send_and_collect(fd, sent[i]);
        ::close(fd);
        return got;
      }));
    }
    for (std::size_t i = 0; i < c.connections; ++i) {
      const auto got = echoes[i].get();
      EXPECT_EQ(got.size(), sent[i].size());
      EXPECT_TRUE(got == sent[i]) << "connection " << i << " differs";
    }
  }

  // Shuts the device down and waits for the end callback while io still runs. Only then is the
  // guard released, so that io.run() can return and the thread can be joined.
  device->shutdown();
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace tun_test
