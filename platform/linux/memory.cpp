#include "platform/memory.hpp"

#include <malloc.h>

namespace vrax::platform {

void release_free_memory() {
#if defined(__GLIBC__)
  // 0: keep no extra padding at the top of the heap. glibc also hands back
  // whole free pages inside every arena, not only the top.
  malloc_trim(0);
#endif
}

}  // namespace vrax::platform
