#include "vrax-control/server/control_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "vrax-control/protocol/frame.hpp"

namespace {

using namespace vrax;
using namespace std::chrono_literals;

// A server on a private socket path, run on its own io_context thread.
class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vrax-ctl-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "ctl").string();
    services_ = std::make_shared<control::ControlServices>();
    services_->active = active_;
    services_->status = [] {
      control::StatusReport s;
      s.mode = "proxy";
      s.default_action = "direct";
      return s;
    };
    services_->quit = [this] { quits_.fetch_add(1); };
  }
  void TearDown() override {
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }
  // start runs the server and waits until it accepts: its socket file exists
  // from bind() on (or is a stale one), before it listens. False when it never did.
  bool start() {
    asio::co_spawn(ctx_, control::run_control_server(path_, services_), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
    for (int i = 0; i < 400; ++i) {
      asio::io_context c;
      asio::local::stream_protocol::socket probe(c);
      std::error_code ec;
      probe.connect(asio::local::stream_protocol::endpoint(path_), ec);
      if (!ec) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // exchange sends `raw`, ends its sending side, and returns the whole
  // reply (empty when the server closed without one).
  std::string exchange(const Bytes& raw) {
    asio::io_context client;
    asio::local::stream_protocol::socket sock(client);
    sock.connect(asio::local::stream_protocol::endpoint(path_));
    asio::write(sock, asio::buffer(raw));
    sock.shutdown(asio::socket_base::shutdown_send);
    std::string reply;
    std::error_code ec;
    char buf[65536];
    for (;;) {
      auto n = sock.read_some(asio::buffer(buf), ec);
      if (ec) break;
      reply.append(buf, n);
    }
    if (reply.size() < 4) return reply;
    return reply.substr(4);
  }
  std::string request(std::string_view json) { return exchange(*control::encode_frame(json)); }

  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<control::ControlServices> services_;
  std::atomic<int> quits_{0};
  asio::io_context ctx_;
  std::thread thread_;
};

TEST_F(ControlServer, AnswersEachRequestWithItsExactBytes) {
  start();
  EXPECT_EQ(request(R"({"kind":"ping","extra":1})"), R"({"kind":"pong"})");
  EXPECT_EQ(request(R"({"kind":"set_mode","mode":"proxy"})"), R"({"kind":"ok"})");
  EXPECT_EQ(
      request(R"({"kind":"set_mode","mode":"tun"})"),
      R"({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})");
  EXPECT_EQ(request(R"({"kind":"set_active","active":false})"), R"({"kind":"ok"})");
  EXPECT_FALSE(active_->load());
  EXPECT_EQ(request(R"({"kind":"status"})").substr(0, 45), R"({"kind":"status","active":true,"mode":"proxy")");
  EXPECT_EQ(quits_.load(), 0);
  EXPECT_EQ(request(R"({"kind":"quit"})"), R"({"kind":"ok"})");
  for (int i = 0; i < 200 && quits_.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(quits_.load(), 1);
}

TEST_F(ControlServer, ClosesWithoutReplyOnBadFrames) {
  start();
  EXPECT_EQ(exchange({0, 0, 0, 0}), "");              // empty body is not JSON
  EXPECT_EQ(exchange({0x01, 0x00, 0x10, 0x00}), "");  // 1 MiB + 1 announced
  EXPECT_EQ(exchange({5, 0, 0, 0, '{', '}'}), "");    // the stream ends early
  EXPECT_EQ(request(R"({"kind":"set_active"})"), "");
  // The server keeps serving after all of that.
  EXPECT_EQ(request(R"({"kind":"ping"})"), R"({"kind":"pong"})");
}

TEST_F(ControlServer, AcceptsAOneMebibyteRequest) {
  start();
  std::string big = R"({"kind":"ping","pad":")";
  big += std::string((1u << 20) - big.size() - 2, 'x');
  big += "\"}";
  ASSERT_EQ(big.size(), 1u << 20);
  EXPECT_EQ(request(big), R"({"kind":"pong"})");
}

TEST_F(ControlServer, ServesTwoClientsAtOnce) {
  start();
  // The first client connects and stays silent; the second is still answered.
  asio::io_context client;
  std::unique_ptr<platform::ControlConnection> idle;
  asio::co_spawn(
      client,
      [&]() -> asio::awaitable<void> {
        auto c = co_await platform::connect_control(path_);
        if (c) idle = std::move(*c);
      },
      asio::detached);
  client.run();
  ASSERT_TRUE(idle);
  EXPECT_EQ(request(R"({"kind":"ping"})"), R"({"kind":"pong"})");
}

TEST_F(ControlServer, EndpointIsOwnerOnlyAndReplacesOnlyItsOwnStaleSocket) {
  // A stale socket of ours (nobody listening) is replaced.
  {
    asio::io_context c;
    asio::local::stream_protocol::acceptor a(c, asio::local::stream_protocol::endpoint(path_));
  }
  // The stale file is there at once; start() waits until the server listens there.
  ASSERT_TRUE(start());
  EXPECT_EQ(request(R"({"kind":"ping"})"), R"({"kind":"pong"})");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ControlEndpoint, NeverDeletesWhatIsNotItsSocket) {
  auto dir = std::filesystem::temp_directory_path() / ("vrax-ctl-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "ctl";
  std::ofstream(file) << "keep me";
  auto link = dir / "link";
  std::filesystem::create_symlink(file, link);
  asio::io_context ctx;
  EXPECT_FALSE(platform::open_control_listener(ctx.get_executor(), file.string()));
  EXPECT_FALSE(platform::open_control_listener(ctx.get_executor(), link.string()));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  std::filesystem::remove_all(dir);
}

}  // namespace
