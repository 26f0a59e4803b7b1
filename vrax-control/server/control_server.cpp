#include "vrax-control/server/control_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "vrax-control/protocol/frame.hpp"
#include "vrax-core/output.hpp"

namespace vrax::control {

Response execute(const Request& request, const ControlServices& services) {
  return std::visit(
      [&](const auto& r) -> Response {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, PingRequest>) {
          return PongResponse{};
        } else if constexpr (std::is_same_v<T, StatusRequest>) {
          return services.status();
        } else if constexpr (std::is_same_v<T, SetActiveRequest>) {
          services.active->store(r.active, std::memory_order_relaxed);
          return OkResponse{};
        } else if constexpr (std::is_same_v<T, SetModeRequest>) {
          if (r.mode == RequestedMode::Proxy) return OkResponse{};
          return ErrResponse{std::string(mode_switch_refused)};
        } else {
          services.quit();
          return OkResponse{};
        }
      },
      request);
}

asio::awaitable<void> serve_control_connection(std::unique_ptr<platform::ControlConnection> conn,
                                               std::shared_ptr<const ControlServices> services) {
  std::uint8_t prefix[4];
  if (!co_await conn->read_exact(prefix)) co_return;
  auto len = decode_frame_length(prefix);
  if (!len) co_return;
  Bytes body(*len);
  if (!co_await conn->read_exact(body)) co_return;
  auto request = parse_request(body);
  if (!request) co_return;

  // Quit starts its exit timer once the reply is on its way.
  const bool quitting = std::holds_alternative<QuitRequest>(*request);
  const Response response = quitting ? Response{OkResponse{}} : execute(*request, *services);
  if (auto framed = encode_frame(to_json(response))) (void)co_await conn->write_all(*framed);
  if (quitting) services->quit();
}

asio::awaitable<void> run_control_server(std::string path, std::shared_ptr<const ControlServices> services) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto listener = platform::open_control_listener(executor, path);
    if (!listener) {
      write_stderr_line("control pipe: failed to create server instance: " + listener.error().to_string());
      asio::steady_timer pause(executor, std::chrono::seconds(1));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    for (;;) {
      auto conn = co_await (*listener)->accept();
      if (!conn) {
        write_stderr_line("control pipe: connect wait error: " + conn.error().to_string());
        break;  // a fresh endpoint, at once
      }
      asio::co_spawn(executor, serve_control_connection(std::move(*conn), services), [](std::exception_ptr e) {
        if (e) write_stderr_line("control pipe: connection task failed");
      });
    }
  }
}

}  // namespace vrax::control
