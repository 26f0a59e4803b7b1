// The memory trim: after a load ends, the heap pages it freed go back to the
// operating system instead of staying with the allocator for the life of the
// process.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>

namespace vrax::client {

// memory_trim_interval: how often freed memory is handed back. Short enough
// that an idle client shrinks within a minute of a load; a trim under load
// costs a few milliseconds and the re-use of pages it released.
inline constexpr std::chrono::seconds memory_trim_interval{10};

// start_memory_trim runs the trim every memory_trim_interval, detached, for
// the life of the process, on `blocking`: a trim walks the whole heap, which
// has no place on a thread that serves sockets.
void start_memory_trim(asio::any_io_executor blocking);

}  // namespace vrax::client
