#include "platform/process.hpp"

#include <csignal>

namespace vrax::platform {

void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace vrax::platform
