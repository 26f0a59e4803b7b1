#include "bin/vrax-client/control.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

#include "platform/control_endpoint.hpp"
#include "vrax-control/server/control_server.hpp"
#include "vrax-core/counters.hpp"
#include "vrax-core/output.hpp"

namespace vrax::client {

namespace {

constexpr auto quit_delay = std::chrono::milliseconds(150);

class NoUpstreamState final : public control::UpstreamStateView {
 public:
  std::uint64_t try_warm_connections(std::string_view) const override { return 0; }
  std::optional<std::string> try_last_error(std::string_view) const override { return std::nullopt; }
};

std::vector<std::pair<std::string_view, std::uint64_t>> counters_now() {
  const auto values = snapshot();
  std::vector<std::pair<std::string_view, std::uint64_t>> out;
  out.reserve(counter_count);
  for (std::size_t i = 0; i < counter_count; ++i) out.emplace_back(counter_names[i], values[i]);
  return out;
}

}  // namespace

void start_control(Runtime& runtime, ControlInputs inputs) {
  if (!inputs.upstreams) inputs.upstreams = std::make_shared<NoUpstreamState>();
  auto services = std::make_shared<control::ControlServices>();
  services->active = inputs.active;
  services->status = [inputs] {
    control::StatusInputs in;
    in.config = inputs.config.get();
    in.active = inputs.active->load(std::memory_order_relaxed);
    in.default_action = inputs.default_action;
    in.upstreams = inputs.upstreams.get();
    in.transport_counters = counters_now();
    in.game_udp_refusals = control::game_udp_refusals.load(std::memory_order_relaxed);
    return control::build_status_report(in);
  };
  services->quit = [&runtime] {
    auto timer = std::make_shared<asio::steady_timer>(runtime.executor(), quit_delay);
    timer->async_wait([&runtime, timer](std::error_code) { runtime.request_exit(0); });
  };
  asio::co_spawn(runtime.executor(),
                 control::run_control_server(platform::control_endpoint_path(), std::move(services)),
                 [](std::exception_ptr e) {
                   if (e) write_stderr_line("control pipe: server task failed");
                 });
}

}  // namespace vrax::client
