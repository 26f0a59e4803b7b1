#include "platform/process.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>

namespace vrax::platform {

namespace {

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the soft limit stays as it was on failure
}

// Relayed bytes pass through short-lived buffers of up to 64 KiB, so the heap
// grows and shrinks with every burst. With glibc's defaults each shrink hands
// the pages back and the next burst faults them in again (a page fault per
// 4 KiB relayed). Keep up to 16 MiB of free heap instead, and keep relay-sized
// buffers out of mmap.
void keep_heap_for_bursts() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  keep_heap_for_bursts();
}

}  // namespace vrax::platform
