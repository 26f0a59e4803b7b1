// The vrax programs the benchmarks drive: a reality-mode vrax-server that
// relays to loopback only, and vrax-clients that route through it or direct.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bench/inbound/bench_process.hpp"

namespace vrax::bench {

struct VraxServer {
  std::uint16_t port = 0;
  std::string public_key_hex;
  std::unique_ptr<ChildProcess> process;
};

// start_vrax_server runs bin_dir/vrax-server with a fresh key; `name` names
// its configuration and log in the scratch folder. Returns once it listens.
VraxServer start_vrax_server(const std::string& bin_dir, const std::string& name);

// start_vrax_client runs bin_dir/vrax-client with its proxy port on
// 127.0.0.1:port and a default route through `server` (or direct);
// root_keys are top-level settings such as the pool's sizes. It does not
// wait for the port.
std::unique_ptr<ChildProcess> start_vrax_client(const std::string& bin_dir, const std::string& name, std::uint16_t port,
                                                const VraxServer& server, bool tunnel, const std::string& root_keys);

}  // namespace vrax::bench
