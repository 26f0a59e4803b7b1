#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace vrax::platform {

void set_current_thread_name(std::string_view name) {
  // The kernel keeps 16 bytes with the terminating zero.
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace vrax::platform
