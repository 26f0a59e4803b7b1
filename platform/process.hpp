// Process-wide settings made once, before any thread starts.
#pragma once

namespace vrax::platform {

// prepare_process: a front-end that closes its end of our stdout pipe must
// not kill the process; writes to it fail quietly instead.
void prepare_process();

}  // namespace vrax::platform
