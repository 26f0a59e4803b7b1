// Names of the process's own threads, as debuggers and `top -H` show them.
#pragma once

#include <string_view>

namespace vrax::platform {

// set_current_thread_name names the calling thread; names longer than the
// system allows (15 bytes on Linux) are cut. Failure is ignored: the name
// only helps a person reading a thread list.
void set_current_thread_name(std::string_view name);

}  // namespace vrax::platform
