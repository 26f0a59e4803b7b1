// The control endpoint task of the client: binds the control server to the
// client's shared state.
#pragma once

#include <memory>
#include <string>

#include "bin/vrax-client/runtime.hpp"
#include "vrax-config/client_config.hpp"
#include "vrax-control/status/status_report.hpp"

namespace vrax::client {

struct ControlInputs {
  std::shared_ptr<const config::ClientConfig> config;
  std::shared_ptr<std::atomic<bool>> active;
  std::string default_action;  // the router's, in display form; fixed for the process
  // Pools and health records; none yet means every upstream shows 0 and null.
  std::shared_ptr<const control::UpstreamStateView> upstreams;
};

// start_control starts the control server task; it runs for the life of the
// process. A quit request ends the process with status 0 150 ms later.
void start_control(Runtime& runtime, ControlInputs inputs);

}  // namespace vrax::client
