// vrax-client: process entry. Builds the runtime, runs the start-up task on
// it and turns the outcome into the exit status.
#include <asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "bin/vrax-client/runtime.hpp"
#include "bin/vrax-client/startup.hpp"
#include "platform/process.hpp"
#include "vrax-core/debug_string.hpp"
#include "vrax-core/output.hpp"

namespace {

void report_startup_end(vrax::client::Runtime& runtime, std::exception_ptr failure,
                        vrax::client::StartupResult result) {
  if (failure) {
    std::string what = "unexpected failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    vrax::write_stderr_line("Error: " + vrax::debug_string(what));
    runtime.request_exit(1);
    return;
  }
  if (!result) {
    vrax::write_stderr_line("Error: " + result.error().render());
    runtime.request_exit(1);
  }
  // Success means the start-up task ended without an error: the process keeps
  // serving until a quit request or termination.
}

}  // namespace

int main(int argc, char** argv) {
  vrax::platform::prepare_process();
  std::vector<std::string> args(argv, argv + argc);

  auto runtime = vrax::client::Runtime::create();
  if (!runtime) {
    vrax::write_stderr_line("Failed building the Runtime: " + runtime.error());
    std::abort();
  }
  vrax::client::Runtime& rt = **runtime;
  asio::co_spawn(rt.executor(), vrax::client::run_startup(rt, std::move(args)),
                 [&rt](std::exception_ptr failure, vrax::client::StartupResult result) {
                   report_startup_end(rt, failure, std::move(result));
                 });

  const int status = rt.wait_for_exit();
  // Tasks are not drained: the process ends here, whatever is still running.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
