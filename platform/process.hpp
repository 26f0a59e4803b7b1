// Process-wide settings made once, before any thread starts.
#pragma once

namespace vrax::platform {

// prepare_process: a front-end that closes its end of our stdout pipe must
// not kill the process; writes to it fail quietly instead. The open-file
// limit is raised to its hard maximum: every proxied connection holds two
// sockets, and the usual soft limit of 1,024 would refuse a busy desktop's
// connections long before memory or CPU run short. The heap keeps some free
// memory between bursts of relayed data.
void prepare_process();

}  // namespace vrax::platform
