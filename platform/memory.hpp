// Giving freed heap memory back to the operating system. The allocator keeps
// what a finished load freed for reuse; a long-running process that is idle
// afterwards should not hold it.
#pragma once

namespace vrax::platform {

// release_free_memory returns the allocator's free pages to the operating
// system, where the allocator supports that (a no-op elsewhere). Safe from
// any thread; it takes time in proportion to the heap, so call it now and
// then, never per operation.
void release_free_memory();

}  // namespace vrax::platform
