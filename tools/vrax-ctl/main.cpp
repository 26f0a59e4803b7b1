// vrax-ctl: asks the running client over its control endpoint.
//   vrax-ctl ping | status [--json] | set-active true|false | set-mode proxy|tun | quit
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/control_endpoint.hpp"
#include "tools/vrax-ctl/status_table.hpp"
#include "vrax-control/protocol/frame.hpp"

namespace {

using namespace vrax;
using namespace asio::experimental::awaitable_operators;

constexpr auto reply_timeout = std::chrono::seconds(5);

int usage() {
  std::fputs("usage: vrax-ctl ping | status [--json] | set-active true|false | set-mode proxy|tun | quit\n", stderr);
  return 2;
}

// request_body maps the command line onto one request, or nothing when it is not one.
std::optional<std::string> request_body(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const auto& cmd = args[0];
  if (cmd == "ping" && args.size() == 1) return R"({"kind":"ping"})";
  if (cmd == "quit" && args.size() == 1) return R"({"kind":"quit"})";
  if (cmd == "status" && (args.size() == 1 || (args.size() == 2 && args[1] == "--json"))) return R"({"kind":"status"})";
  if (cmd == "set-active" && args.size() == 2 && (args[1] == "true" || args[1] == "false"))
    return R"({"kind":"set_active","active":)" + args[1] + "}";
  if (cmd == "set-mode" && args.size() == 2 && (args[1] == "proxy" || args[1] == "tun"))
    return R"({"kind":"set_mode","mode":")" + args[1] + "\"}";
  return std::nullopt;
}

asio::awaitable<std::expected<std::string, std::string>> exchange(std::string path, std::string body) {
  auto conn = co_await platform::connect_control(path);
  if (!conn) co_return std::unexpected(conn.error().to_string());
  auto framed = control::encode_frame(body);
  if (auto w = co_await (*conn)->write_all(*framed); !w) co_return std::unexpected(w.error().to_string());
  std::uint8_t prefix[4];
  if (auto r = co_await (*conn)->read_exact(prefix); !r)
    co_return std::unexpected("no reply: " + r.error().to_string());
  const std::uint32_t len = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (std::uint32_t{prefix[3]} << 24);
  if (len > (64u << 20)) co_return std::unexpected(std::string("reply too large"));
  Bytes reply(len);
  if (auto r = co_await (*conn)->read_exact(reply); !r)
    co_return std::unexpected("short reply: " + r.error().to_string());
  co_return std::string(reply.begin(), reply.end());
}

asio::awaitable<void> deadline(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto body = request_body(args);
  if (!body) return usage();
  const std::string path = platform::control_endpoint_path();

  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, exchange(path, *body) || deadline(reply_timeout), asio::use_future);
  ctx.run();
  auto result = fut.get();
  if (result.index() == 1) {
    std::fprintf(stderr, "vrax-ctl: no reply from %s within %llds\n", path.c_str(),
                 static_cast<long long>(reply_timeout.count()));
    return 1;
  }
  auto& reply = std::get<0>(result);
  if (!reply) {
    std::fprintf(stderr, "vrax-ctl: %s\n", reply.error().c_str());
    return 1;
  }
  auto json = nlohmann::json::parse(*reply, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    std::fprintf(stderr, "vrax-ctl: malformed reply\n");
    return 1;
  }
  const auto kind = json.value("kind", std::string());
  if (args[0] == "status" && args.size() == 2) {
    std::printf("%s\n", reply->c_str());
  } else if (kind == "status") {
    std::fputs(vrax::ctl::render_status(json).c_str(), stdout);
  } else if (kind == "err") {
    std::fprintf(stderr, "vrax-ctl: %s\n", json.value("message", std::string()).c_str());
    return 1;
  } else {
    std::printf("%s\n", kind.c_str());
  }
  return 0;
}
