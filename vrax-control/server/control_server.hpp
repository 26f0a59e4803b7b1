// The control server: one request and one response per connection, any
// number of connections at once. It never ends; a failing connection ends
// alone and silently.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/control_endpoint.hpp"
#include "vrax-control/protocol/request.hpp"
#include "vrax-control/protocol/response.hpp"

namespace vrax::control {

// control_services is what requests act on. `status` must not wait on locks
// the data path holds; `quit` ends the process shortly after the reply.
struct ControlServices {
  std::shared_ptr<std::atomic<bool>> active;
  std::function<StatusReport()> status;
  std::function<void()> quit;
};

// execute turns one request into its response (and its effect).
Response execute(const Request& request, const ControlServices& services);

// serve_control_connection reads one framed request and answers it.
asio::awaitable<void> serve_control_connection(std::unique_ptr<platform::ControlConnection> conn,
                                               std::shared_ptr<const ControlServices> services);

// run_control_server listens on `path`, recreating the endpoint when it fails.
asio::awaitable<void> run_control_server(std::string path, std::shared_ptr<const ControlServices> services);

}  // namespace vrax::control
