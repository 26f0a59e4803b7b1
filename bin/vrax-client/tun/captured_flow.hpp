// What every captured flow, TCP or UDP, asks first: where the application
// sent it, and which program sent it.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "bin/vrax-client/tun/tcp_relay.hpp"
#include "vrax-core/target_address.hpp"
#include "vrax-dns/pool/fake_ip_pool.hpp"
#include "vrax-tun/packet/flow_key.hpp"

namespace vrax::client::tun {

// captured_target: the flow's destination. An address of the fake-IP range
// becomes its name; one the pool does not know is never carried (nothing).
std::optional<TargetAddress> captured_target(const vrax::tun::FlowKey& flow, const dns::FakeIpPool* fake_ips);

// owning_process: the program that owns the flow's local socket, looked up
// on the blocking pool because it reads system tables; nothing when flows
// are not attributed or the owner is gone.
asio::awaitable<std::optional<std::string>> owning_process(const TunRelayServices& services,
                                                           const vrax::tun::FlowKey& flow);

}  // namespace vrax::client::tun
